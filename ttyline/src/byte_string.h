// SPDX-License-Identifier: MIT
// A counted byte buffer: holds any byte values, zero included, and always keeps one zero byte
// after its data, so a caller that treats the bytes as text finds them terminated.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace ttyline {

class CByteString {
public:
    CByteString() : m_buf(1, 0) {}

    // An empty string's bytes are a shared zero byte, so emptying touches only the length:
    // the thread that empties it and the thread that fills it share less memory.
    const uint8_t* Data() const { return m_nLength != 0 ? m_buf.data() : &kEmpty; }
    uint32_t Length() const { return m_nLength; }

    // Where a writer puts up to the reserved number of bytes, before SetLength.
    uint8_t* Buffer() { return m_buf.data(); }

    void Empty() { m_nLength = 0; }

    // How many bytes the string has room for now (its trailing zero not counted).
    size_t Capacity() const { return m_buf.size() - 1; }

    // What a string keeps at most between uses: more room than this, left by a large read or
    // write, is given back when a later use needs less.
    static constexpr size_t kKeep = 64 * 1024;

    // Room for n bytes plus the trailing zero; the length stays as it is. Never shrinks, so a
    // chain of one-byte reads allocates once. False when the memory cannot be had: the string
    // is then as it was, its data and trailing zero included.
    [[nodiscard]] bool Reserve(uint32_t n) {
        if (m_buf.size() >= size_t{n} + 1)
            return true;
        try {
            m_buf.resize(size_t{n} + 1, 0);
        } catch (const std::bad_alloc&) {
            return false;
        } catch (const std::length_error&) {
            return false;
        }
        return true;
    }

    // Empties the string and, when it has more room than both n bytes and kKeep, gives the
    // rest back: after a large use, the memory held comes back to what the next use needs.
    // An empty string's length is not written again: other threads may be reading it (the
    // input buffer's, between IO_Read and the read's completion), and its bytes are not theirs
    // to see until the length says so.
    void Trim(uint32_t n) {
        if (m_nLength != 0)
            Empty();
        if (m_buf.size() <= kKeep + 1 || m_buf.size() <= size_t{n} + 1)
            return;
        try {
            std::vector<uint8_t> smaller(size_t{n} + 1, 0);
            m_buf.swap(smaller);
        } catch (const std::bad_alloc&) {
            m_buf[0] = 0;  // keeps the larger room, still a valid empty string
        }
    }

    // n must not exceed what Reserve made room for.
    void SetLength(uint32_t n) {
        m_nLength = n;
        m_buf[n] = 0;
    }

    // False, leaving the string empty, when there is no room for the bytes.
    [[nodiscard]] bool Assign(const uint8_t* data, uint32_t n) {
        Trim(n);
        if (!Reserve(n)) {
            Empty();
            return false;
        }
        if (n != 0)
            std::memcpy(m_buf.data(), data, n);
        SetLength(n);
        return true;
    }

private:
    static constexpr uint8_t kEmpty = 0;
    std::vector<uint8_t> m_buf;
    uint32_t m_nLength = 0;
};

}  // namespace ttyline
