// SPDX-License-Identifier: MIT
// Reads a capture log back: the bytes received and sent, the line errors and the time stamps,
// checking every line against the format as it goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct CaptureLogEntry {
    int64_t usec = 0;  // microseconds since the epoch, the line's offset applied
    std::string kind;  // "RX", "TX" or "ERR"
    std::vector<uint8_t> bytes;
    std::string error;  // the ERR line's word
};

struct CaptureLog {
    std::vector<CaptureLogEntry> entries;
    std::vector<uint8_t> received, sent;
    std::string problem;  // empty when every line was well formed
};

CaptureLog ParseCaptureLog(const std::string& text);

// The whole file, or an empty string when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace testing_support
