// SPDX-License-Identifier: MIT
/* Built against the installed header and ttyline.pc: opens a pseudo-terminal as COM7 through
 * the installed library and passes bytes both ways. Exits 0 when they arrive intact. */
#define _DEFAULT_SOURCE /* cfmakeraw */
// Feature macros take effect only when defined before the first system header; this one makes
// posix_openpt, grantpt, unlockpt and ptsname visible.
#define _XOPEN_SOURCE 600
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <ttyline.h>

static int32_t Done(uint32_t user) {
    (void)user;
    return 0;
}

static int Fail(const char* what) {
    fprintf(stderr, "probe: %s\n", what);
    return 1;
}

int main(void) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return Fail("no pseudo-terminal");
    struct termios raw;
    tcgetattr(master, &raw);
    // Raw mode turns off echo, so the bytes sent from the master do not come back to it ahead of
    // "pong".
    cfmakeraw(&raw);
    tcsetattr(master, TCSANOW, &raw);
    // Must precede IO_Online, which finds COM7 through this variable.
    setenv("TTYLINE_COM7", ptsname(master), 1);

    if (IO_Online(7, 9600, IO_FLOW_NONE, NOPARITY, 8, ONESTOPBIT, 4096, 4096) != 1)
        return Fail("IO_Online failed");

    // The zero would end the data early if it were handled as a C string, and 0xFF needs all eight
    // bits to pass.
    const char from_device[] = {'p', 'i', 'n', 'g', 0, (char)0xFF};
    if (write(master, from_device, sizeof from_device) != (ssize_t)sizeof from_device)
        return Fail("write to the master failed");
    IO_Read((int32_t)sizeof from_device, 5000, 1, Done, 0);
    if (IO_GetInputLength() != (int32_t)sizeof from_device ||
        memcmp(IO_GetInputBuffer(), from_device, sizeof from_device) != 0)
        return Fail("the read did not bring the device's bytes");

    IO_Writen("pong", 4, 5000, 1, Done, 0);
    char got[4];
    size_t have = 0;
    // A read may bring fewer than four bytes: after "po", have is 2 and the next read asks for 2.
    // The 5000 ms bound each wait, not the whole loop.
    while (have < sizeof got) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            return Fail("the written bytes did not arrive");
        ssize_t n = read(master, got + have, sizeof got - have);
        if (n <= 0)
            return Fail("read from the master failed");
        have += (size_t)n;
    }
    if (memcmp(got, "pong", 4) != 0)
        return Fail("the written bytes arrived changed");

    if (IO_Offline(1) != 1)
        return Fail("IO_Offline did not close the port");
    return 0;
}
