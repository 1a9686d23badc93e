// SPDX-License-Identifier: MIT
// The line settings a pseudo-terminal's slave has now, read and set through a descriptor of
// the test's own, so a test can see what the library set (and whether it set it again).
#pragma once

#include <cstdint>

namespace testing_support {

struct LineReadback {
    uint32_t baudRate = 0;
    bool xonXoff = false;  // IXON and IXOFF
    bool rtsCts = false;   // CRTSCTS
    bool ok = false;
};

LineReadback ReadLineSettings(int fd);
// Sets the baud rate alone; false when the kernel refused.
bool SetLineBaudRate(int fd, uint32_t baudRate);

}  // namespace testing_support
