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

    // Room for n bytes plus the trailing zero; the length stays as it is. Never shrinks, so a
    // chain of one-byte reads allocates once. False when the memory cannot be had: the string
    // is then as it was, its data and trailing zero included.
    [[nodiscard]] bool Reserve(uint32_t n) {
        if (m_buf.size() >= size_t{n} + 1) return true;
        try {
            m_buf.resize(size_t{n} + 1, 0);
        } catch (const std::bad_alloc&) {
            return false;
        } catch (const std::length_error&) {
            return false;
        }
        return true;
    }

    // n must not exceed what Reserve made room for.
    void SetLength(uint32_t n) {
        m_nLength = n;
        m_buf[n] = 0;
    }

    // False, leaving the string empty, when there is no room for the bytes.
    [[nodiscard]] bool Assign(const uint8_t* data, uint32_t n) {
        if (!Reserve(n)) {
            Empty();
            return false;
        }
        if (n != 0) std::memcpy(m_buf.data(), data, n);
        SetLength(n);
        return true;
    }

private:
    static constexpr uint8_t kEmpty = 0;
    std::vector<uint8_t> m_buf;
    uint32_t m_nLength = 0;
};

}  // namespace ttyline
