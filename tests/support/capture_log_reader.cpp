// SPDX-License-Identifier: MIT
#include "capture_log_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

namespace testing_support {

namespace {

// Reads exactly count decimal digits from at. A wrong character or the end of the string clears
// *ok and gives 0. *ok is never set to true here, so several calls can share one flag that is
// checked once at the end.
int Digits(const std::string& s, size_t at, size_t count, bool* ok) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (i >= s.size() || s[i] < '0' || s[i] > '9') {
            *ok = false;
            return 0;
        }
        value = value * 10 + (s[i] - '0');
    }
    return value;
}

// Capital letters give -1 like any other character, so a line with "4A" in its hexadecimal column
// is refused.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    y -= m <= 2;
    // Rounds down for negative years too, so yoe stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the count from 1 March of year 0 to the epoch. For 1970-01-01, y is 1969, era 4,
    // yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 gives 0.
    return era * 146097 + doe - 719468;
}

// "2026-12-25 09:51:39.123456 +0100" (32 characters).
bool ParseStamp(const std::string& line, int64_t* usec) {
    bool ok = line.size() >= 32;
    const char* shape = "dddd-dd-dd dd:dd:dd.dddddd sdddd";
    for (size_t i = 0; ok && i < 32; ++i) {
        const char c = line[i];
        if (shape[i] == 'd')
            ok = c >= '0' && c <= '9';
        else if (shape[i] == 's')
            ok = c == '+' || c == '-';
        else
            ok = c == shape[i];
    }
    if (!ok)
        return false;
    const int year = Digits(line, 0, 4, &ok), month = Digits(line, 5, 2, &ok),
              day = Digits(line, 8, 2, &ok), hour = Digits(line, 11, 2, &ok),
              minute = Digits(line, 14, 2, &ok), second = Digits(line, 17, 2, &ok),
              micro = Digits(line, 20, 6, &ok), offH = Digits(line, 28, 2, &ok),
              offM = Digits(line, 30, 2, &ok);
    // The shape check has ensured digits, so only the ranges are left. Second 60 is let through
    // for leap seconds.
    if (!ok || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 60 || offM > 59)
        return false;
    // The sign covers the minutes as well: "-0530" gives -19800. Subtracting the offset below
    // leads to UTC, so 09:51:39 +0100 becomes 08:51:39.
    const int64_t offset = (line[27] == '-' ? -1 : 1) * (offH * 3600 + offM * 60);
    const int64_t local =
        DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    *usec = (local - offset) * 1'000'000 + micro;
    return true;
}

// "48 65 6c ... He": the bytes of an RX or TX line, their characters checked.
bool ParseBytes(const std::string& rest, std::vector<uint8_t>* bytes) {
    // The hexadecimal column is 47 wide (16 bytes), then two blanks, then one character a byte.
    constexpr size_t kHexWidth = 47;
    // The shortest line holds one byte: 47 columns, two blanks and one character.
    if (rest.size() < kHexWidth + 3)
        return false;
    std::string hex = rest.substr(0, kHexWidth);
    // A short line's column is padded with blanks. If it is all blanks, npos + 1 wraps to 0 and
    // everything is erased, which the next check refuses.
    hex.erase(hex.find_last_not_of(' ') + 1);
    // n bytes take 3n - 1 characters, so the remainder is always 2: "48 65 6c" has 8.
    if (hex.size() % 3 != 2)
        return false;
    for (size_t i = 0; i < hex.size(); i += 3) {
        const int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
        if (high < 0 || low < 0 || (i + 2 < hex.size() && hex[i + 2] != ' '))
            return false;
        bytes->push_back(static_cast<uint8_t>(high * 16 + low));
    }
    if (rest.compare(kHexWidth, 2, "  ") != 0)
        return false;
    const std::string chars = rest.substr(kHexWidth + 2);
    if (chars.size() != bytes->size())
        return false;
    for (size_t k = 0; k < chars.size(); ++k) {
        const uint8_t b = (*bytes)[k];
        // 0x20 to 0x7E stand for themselves and every other byte shows as a dot, so a dot may also
        // be a real 0x2E.
        if (chars[k] != (b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.'))
            return false;
    }
    return true;
}

}  // namespace

CaptureLog ParseCaptureLog(const std::string& text) {
    CaptureLog log;
    std::istringstream in(text);
    std::string line;
    size_t number = 0;
    // getline returns a last line the same way with or without its line end, so this has to be
    // checked on the text. Empty text is well formed and gives no entries.
    if (!text.empty() && text.back() != '\n')
        log.problem = "the last line has no line end";
    while (std::getline(in, line)) {
        ++number;
        CaptureLogEntry entry;
        bool ok = ParseStamp(line, &entry.usec) && line.size() > 33 && line[32] == ' ';
        if (ok) {
            const std::string rest = line.substr(33);
            if (rest.rfind("RX ", 0) == 0 || rest.rfind("TX ", 0) == 0) {
                entry.kind = rest.substr(0, 2);
                ok = ParseBytes(rest.substr(3), &entry.bytes);
                // Bytes decoded before a fault in the line are still added to the stream, so a
                // test should check problem before it relies on received or sent.
                auto& stream = entry.kind == "RX" ? log.received : log.sent;
                stream.insert(stream.end(), entry.bytes.begin(), entry.bytes.end());
            } else if (rest.rfind("ERR ", 0) == 0 && rest.size() > 4) {
                entry.kind = "ERR";
                entry.error = rest.substr(4);
            } else {
                ok = false;
            }
        }
        // Keeps the first problem only; the lines after it are still read.
        if (!ok && log.problem.empty())
            log.problem = "line " + std::to_string(number) + " is not well formed: " + line;
        // Malformed lines are added too, so entries[i] is line i + 1 of the text. If the stamp was
        // wrong, kind stays empty.
        log.entries.push_back(std::move(entry));
    }
    return log;
}

std::string ReadWholeFile(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[65536];
    ssize_t n;
    // Appending by length keeps zero bytes. Both the end of the file (0) and an error (-1) end the
    // loop.
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

}  // namespace testing_support
