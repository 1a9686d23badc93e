// SPDX-License-Identifier: MIT
// The kernel's terminal header, alone: it clashes with the C library's <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "line_readback.h"

namespace testing_support {

// Reads and sets a terminal's line settings through the kernel's termios2, which holds speeds as
// plain numbers. If the read fails, the result keeps its defaults, with ok false.
LineReadback ReadLineSettings(int fd) {
    LineReadback line;
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return line;
    line.baudRate = t.c_ospeed;
    line.xonXoff = (t.c_iflag & IXON) && (t.c_iflag & IXOFF);
    line.rtsCts = (t.c_cflag & CRTSCTS) != 0;
    line.ok = true;
    return line;
}

bool SetLineBaudRate(int fd, uint32_t baudRate) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    // BOTHER in both speed fields makes the kernel use c_ospeed and c_ispeed, so 250000 works as
    // well as 115200.
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ospeed = t.c_ispeed = baudRate;
    return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace testing_support
