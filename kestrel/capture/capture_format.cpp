// SPDX-License-Identifier: MIT
#include "capture_format.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "ttyline.h"

namespace {

// Turns stamped bursts of bytes and line-error masks into log text, appended to the caller's
// string, and picks a capture's form from its file name. AddBytes gathers bytes in a buffer of one
// line, and EndLine prints that buffer when it is full, when the direction changes, or when a
// pause, a line error or the caller ends it; until then the line stays open across calls. Each
// printed line begins with Stamp, which reuses the text of the second it formatted last. The
// formatter takes no lock and measures pauses from the latest burst, so its calls must not overlap
// and should come in order of time.
constexpr char kHex[] = "0123456789abcdef";

// The hexadecimal column is as wide as a full line's, so the characters stand in one column.
constexpr size_t kHexWidth = CaptureLogFormatter::kLineBytes * 3 - 1;

const char* KindWord(CaptureKind kind) {
    return kind == CaptureKind::Sent ? "TX" : "RX";
}

}  // namespace

CaptureForm CaptureFormForPath(std::string_view path) {
    if (path.size() < 4)
        return CaptureForm::Raw;
    const std::string_view end = path.substr(path.size() - 4);
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const char log[] = ".log";
    for (size_t i = 0; i < 4; ++i)
        if (lower(end[i]) != log[i])
            return CaptureForm::Raw;
    return CaptureForm::Log;
}

int64_t CaptureClockNow() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string LineErrorName(uint32_t bit) {
    static constexpr struct {
        uint32_t bit;
        const char* word;
    } kWords[] = {
        {CE_FRAME, "framing"},
        {CE_RXPARITY, "parity"},
        {CE_OVERRUN, "overrun"},
        {CE_RXOVER, "buffer-overrun"},
        {CE_BREAK, "break"},
        {CE_IOE, "device-gone"},
        // The terminal's own mark for bytes that the line did not take (CE_TXFULL).
        {0x0100, "not-sent"},
    };
    for (const auto& entry : kWords)
        if (entry.bit == bit)
            return entry.word;
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", bit);
    return text;
}

// The view points into m_stamp and holds only until the next call, so a caller must copy it at
// once.
std::string_view CaptureLogFormatter::Stamp(int64_t usec) {
    int64_t second = usec / 1'000'000;
    int64_t micro = usec % 1'000'000;
    // Division rounds toward zero, so a time before the epoch leaves a negative remainder: -1
    // becomes second -1 and 999999 microseconds.
    if (micro < 0) {
        micro += 1'000'000;
        --second;
    }
    if (second != m_stampSecond) {
        const auto t = static_cast<time_t>(second);
        tm local{};
        localtime_r(&t, &local);
        m_secondLength = std::strftime(m_stamp, sizeof m_stamp, "%Y-%m-%d %H:%M:%S", &local);
        m_offsetLength = std::strftime(m_offset, sizeof m_offset, " %z", &local);
        m_stampSecond = second;
    }
    char* p = m_stamp + m_secondLength;
    *p++ = '.';
    for (int64_t div = 100'000; div > 0; div /= 10)
        *p++ = static_cast<char>('0' + micro / div % 10);
    std::copy(m_offset, m_offset + m_offsetLength, p);
    return {m_stamp, static_cast<size_t>(p - m_stamp) + m_offsetLength};
}

void CaptureLogFormatter::AddBytes(CaptureKind kind, int64_t usec, const uint8_t* bytes,
                                   size_t count, std::string& out) {
    if (count == 0)
        return;
    if (m_open && (kind != m_kind || usec - m_last > kPauseMicroseconds))
        EndLine(out);
    // With no line open, a burst of 20 bytes ends one line of 16 and leaves 4 in an open one, both
    // stamped usec.
    for (size_t i = 0; i < count; ++i) {
        if (!m_open) {
            m_open = true;
            m_kind = kind;
            m_start = usec;
            m_count = 0;
        }
        m_bytes[m_count++] = bytes[i];
        if (m_count == kLineBytes)
            EndLine(out);
    }
    m_last = usec;
}

void CaptureLogFormatter::AddLineErrors(int64_t usec, uint32_t mask, std::string& out) {
    EndLine(out);
    // The lowest bit comes first, so mask 5 gives a line for bit 1 and one for bit 4; shifting out
    // the top bit makes bit 0 and ends the loop.
    for (uint32_t bit = 1; bit != 0; bit <<= 1) {
        if (!(mask & bit))
            continue;
        out += Stamp(usec);
        out += " ERR ";
        out += LineErrorName(bit);
        out += '\n';
    }
}

void CaptureLogFormatter::EndLineIfPaused(int64_t usec, std::string& out) {
    if (m_open && usec - m_last > kPauseMicroseconds)
        EndLine(out);
}

void CaptureLogFormatter::EndLine(std::string& out) {
    if (!m_open)
        return;
    m_open = false;
    out += Stamp(m_start);
    out += ' ';
    out += KindWord(m_kind);
    out += ' ';
    const size_t hexStart = out.size();
    for (size_t i = 0; i < m_count; ++i) {
        if (i)
            out += ' ';
        out += kHex[m_bytes[i] >> 4];
        out += kHex[m_bytes[i] & 15];
    }
    // An open line holds 1 to 16 bytes, so its hexadecimal text never exceeds kHexWidth: 7 bytes
    // take 20 of 47 columns and get 29 spaces, 16 bytes get 2.
    out.append(kHexWidth - (out.size() - hexStart) + 2, ' ');
    for (size_t i = 0; i < m_count; ++i)
        out += m_bytes[i] >= 0x20 && m_bytes[i] < 0x7F ? static_cast<char>(m_bytes[i]) : '.';
    out += '\n';
}
