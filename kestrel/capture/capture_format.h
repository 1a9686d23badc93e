// SPDX-License-Identifier: MIT
// The two forms of a capture file. Raw holds exactly the bytes received, in order, nothing
// added. Log holds text lines, one per burst of received or sent bytes (at most 16 bytes a line;
// a pause or a change of direction starts a new one), each with its local date and time to the
// microsecond, and a line of its own for every line error seen:
//
//   2026-12-25 09:51:39.123456 +0100 RX 48 65 6c 6c 6f 0d 0a                             Hello..
//   2026-12-25 09:51:39.180020 +0100 TX 41                                               A
//   2026-12-25 09:51:40.002113 +0100 ERR framing
//
// Free of Qt and of threads: the writer (capture_writer.h) runs it on a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class CaptureForm { Raw, Log };

// What a capture records, in the order it was seen.
enum class CaptureKind : uint8_t { Received, Sent, LineErrors };

// The form a file name asks for on the command line: Log for a name ending in ".log" (any
// case), else Raw.
CaptureForm CaptureFormForPath(std::string_view path);

// Microseconds since the epoch, as the wall clock says now.
int64_t CaptureClockNow();

// The words of each line-error bit ("framing", "parity", "overrun", "buffer-overrun", "break",
// "device-gone", "not-sent"); other bits as "0x" and four hexadecimal digits.
std::string LineErrorName(uint32_t bit);

class CaptureLogFormatter {
public:
    // A pause longer than this between two bytes of one direction starts a new line.
    static constexpr int64_t kPauseMicroseconds = 5000;
    static constexpr size_t kLineBytes = 16;

    // Appends to out every line that the bytes complete; the last line stays open for the
    // bytes that may follow it.
    void AddBytes(CaptureKind kind, int64_t usec, const uint8_t* bytes, size_t count,
                  std::string& out);
    // One ERR line per bit of the mask, after the open line.
    void AddLineErrors(int64_t usec, uint32_t mask, std::string& out);
    // Ends the open line when its last byte came more than a pause before usec: nothing can
    // join it any more.
    void EndLineIfPaused(int64_t usec, std::string& out);
    void EndLine(std::string& out);
    bool HasOpenLine() const { return m_open; }

    // "2026-12-25 09:51:39.123456 +0100", local time.
    std::string_view Stamp(int64_t usec);

private:
    bool m_open = false;
    CaptureKind m_kind = CaptureKind::Received;
    int64_t m_start = 0;
    int64_t m_last = 0;
    size_t m_count = 0;
    uint8_t m_bytes[kLineBytes] = {};
    // The date, time and offset of one second, which the lines of that second share.
    int64_t m_stampSecond = INT64_MIN;
    char m_stamp[48] = {};
    size_t m_secondLength = 0;
    char m_offset[16] = {};
    size_t m_offsetLength = 0;
};
