// A counted byte buffer: holds any byte values, zero included, and always keeps one zero byte
// after its data, so a caller that treats the bytes as text finds them terminated.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace ttyline {

class CByteString {
public:
    CByteString() : m_buf(1, 0) {}

    const uint8_t* Data() const { return m_buf.data(); }
    uint8_t* Data() { return m_buf.data(); }
    uint32_t Length() const { return m_nLength; }

    void Empty() { SetLength(0); }

    // Room for n bytes plus the trailing zero; the length stays as it is. Never shrinks, so a
    // chain of one-byte reads allocates once.
    void Reserve(uint32_t n) {
        if (m_buf.size() < size_t{n} + 1) m_buf.resize(size_t{n} + 1, 0);
    }

    // n must not exceed what Reserve made room for.
    void SetLength(uint32_t n) {
        m_nLength = n;
        m_buf[n] = 0;
    }

    void Assign(const uint8_t* data, uint32_t n) {
        Reserve(n);
        if (n != 0) std::memcpy(m_buf.data(), data, n);
        SetLength(n);
    }

private:
    std::vector<uint8_t> m_buf;
    uint32_t m_nLength = 0;
};

}  // namespace ttyline
