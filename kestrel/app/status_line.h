// SPDX-License-Identifier: MIT
// The status line under the pane: which port, where it leads, the line settings in their short
// form, the line's state and the bytes received and sent since it was opened. Its text for a
// given state is plain logic, tested without widgets.
#pragma once

#include <cstdint>
#include <string>

enum class LineState {
    OnLine,
    OffLine,  // taken off line, or not yet opened
    Lost,     // the device went away, or was missing when the port was opened: waited for
    Refused,  // the last attempt to open failed; the reason says why, when known
};

struct LineStatus {
    unsigned port = 0;
    // Where the port leads: a device path, an rfc2217:// URL, or empty when the port has no
    // mapping at all.
    std::string device;
    uint32_t baudRate = 0;
    unsigned byteSize = 0;
    unsigned parity = 0;       // the DCB's codes: 0 none, 1 odd, 2 even, 3 mark, 4 space
    unsigned stopBits = 0;     // the DCB's codes: 0 one, 1 one and a half, 2 two
    unsigned flowControl = 0;  // 0 none, 1 XON/XOFF, 2 RTS/CTS, as the panel classifies it
    LineState state = LineState::OffLine;
    std::string reason;  // why the last open failed, for Refused and Lost; empty: no reason
    uint64_t received = 0;
    uint64_t sent = 0;
    // A port other than the one chosen that has a device, when it is the only one (0: none),
    // and what it leads to.
    unsigned otherPresentPort = 0;
    std::string otherPresentDevice;
    // The file a capture runs into, empty when none runs; and whether it is the log form.
    std::string captureFile;
    bool captureLog = false;
};

// "115200 8N1": baud rate, data bits, parity letter, stop bits ("1.5" for one and a half).
std::string ShortLineSettings(uint32_t baudRate, unsigned byteSize, unsigned parity,
                              unsigned stopBits);

// "1,234,567".
std::string GroupedCount(uint64_t n);

// "COM33 · /dev/ttyUSB0 · 115200 8N1, no flow control · on line · 1,234 bytes received,
// 56 sent", then "capturing into /home/ann/gps.log (log)" while a capture runs, and the hint
// of another port with a device at the end when there is one.
std::string StatusLineText(const LineStatus& status);
