// SPDX-License-Identifier: MIT
// The platform file for terminal settings: <asm/termbits.h> lives here and nowhere else.
#include "termios_dcb.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

#include "errno_outcome.h"

#if !defined(TTYLINE_HAVE_TCGETS2) || !defined(TTYLINE_HAVE_BOTHER)
#error "ttyline needs termios2 (TCGETS2) and BOTHER for arbitrary baud rates"
#endif

namespace ttyline {

namespace {

constexpr tcflag_t kFraming = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

// A driver may quantise an odd rate; within 2% a UART still frames every byte correctly,
// beyond it the line would garble, so that counts as not kept.
bool BaudClose(speed_t wanted, speed_t got) {
    const uint64_t diff = wanted > got ? wanted - got : got - wanted;
    return diff * 50 <= wanted;
}

bool Ioctl(int fd, unsigned long request, void* arg) {
    for (;;) {
        if (ioctl(fd, request, arg) == 0)
            return true;
        if (ClassifyErrno(errno) != ErrnoOutcome::Retry)
            return false;
    }
}

// A pseudo-terminal has no modem lines; its ENOTTY or EINVAL is no failure.
bool SetModemLine(int fd, int line, bool raise) {
    int bits = line;
    if (Ioctl(fd, raise ? TIOCMBIS : TIOCMBIC, &bits))
        return true;
    return ClassifyErrno(errno) == ErrnoOutcome::Unsupported;
}

}  // namespace

bool ComposeTermios(const DCB& dcb, const termios2& base, termios2* out) {
    if (dcb.BaudRate == 0)
        return false;
    if (dcb.ByteSize < 5 || dcb.ByteSize > 8)
        return false;
    if (dcb.Parity > SPACEPARITY || dcb.StopBits > TWOSTOPBITS)
        return false;
    // A UART gives one and a half stop bits only for 5 data bits (CSTOPB then means 1.5).
    if (dcb.StopBits == ONE5STOPBITS && dcb.ByteSize != 5)
        return false;
    if ((dcb.fOutX || dcb.fInX) && dcb.XonChar == dcb.XoffChar)
        return false;

    termios2 t = base;
    t.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR |
                               ICRNL | IUCLC | IXON | IXANY | IXOFF | IMAXBEL | IUTF8);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | NOFLSH |
                                        TOSTOP | ECHOCTL | ECHOPRT | ECHOKE | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD | kFraming | CRTSCTS);
    // CLOCAL: a line without carrier detect must neither block nor hang up the port.
    t.c_cflag |= CREAD | CLOCAL;

    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= kSizes[static_cast<size_t>(dcb.ByteSize - 5)];
    switch (dcb.Parity) {
        case ODDPARITY:
            t.c_cflag |= PARENB | PARODD;
            break;
        case EVENPARITY:
            t.c_cflag |= PARENB;
            break;
        case MARKPARITY:
            t.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case SPACEPARITY:
            t.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    if (dcb.StopBits != ONESTOPBIT)
        t.c_cflag |= CSTOPB;
    if (dcb.fParity)
        t.c_iflag |= INPCK;

    if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE)
        t.c_cflag |= CRTSCTS;
    if (dcb.fOutX)
        t.c_iflag |= IXON;
    if (dcb.fInX)
        t.c_iflag |= IXOFF;
    t.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
    t.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;

    // BOTHER for every rate; a zero input field makes the input rate follow the output rate.
    t.c_cflag |= BOTHER;
    t.c_ospeed = dcb.BaudRate;
    t.c_ispeed = dcb.BaudRate;

    *out = t;
    return true;
}

bool SettingsKept(const termios2& wanted, const termios2& got, bool pseudoTerminal) {
    constexpr tcflag_t kIflags = INPCK | IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP;
    constexpr tcflag_t kLflags = ICANON | ECHO | ISIG | IEXTEN;
    tcflag_t cflags = CRTSCTS | CLOCAL | CREAD;
    if (!pseudoTerminal)
        cflags |= kFraming;

    if ((wanted.c_iflag & kIflags) != (got.c_iflag & kIflags))
        return false;
    if ((wanted.c_oflag & OPOST) != (got.c_oflag & OPOST))
        return false;
    if ((wanted.c_lflag & kLflags) != (got.c_lflag & kLflags))
        return false;
    if ((wanted.c_cflag & cflags) != (got.c_cflag & cflags))
        return false;
    if (wanted.c_cc[VSTART] != got.c_cc[VSTART] || wanted.c_cc[VSTOP] != got.c_cc[VSTOP])
        return false;
    // The kernel may re-encode an exact rate as its B constant; the speed field tells.
    return BaudClose(wanted.c_ospeed, got.c_ospeed);
}

bool ReadTermios(int fd, termios2* out) {
    return Ioctl(fd, TCGETS2, out);
}

bool ApplyDcb(int fd, const DCB& dcb, bool pseudoTerminal) {
    termios2 current{};
    if (!ReadTermios(fd, &current))
        return false;
    termios2 wanted{};
    if (!ComposeTermios(dcb, current, &wanted))
        return false;
    if (!Ioctl(fd, TCSETS2, &wanted))
        return false;
    termios2 got{};
    if (!ReadTermios(fd, &got) || !SettingsKept(wanted, got, pseudoTerminal))
        return false;

    // DTR handshake has no Linux counterpart: DTR is raised and stays up. RTS toggle (up only
    // while sending) idles low. RTS handshake is CRTSCTS's, raised to start with.
    const bool dtr = dcb.fDtrControl != DTR_CONTROL_DISABLE;
    const bool rts =
        dcb.fRtsControl == RTS_CONTROL_ENABLE || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE;
    return SetModemLine(fd, TIOCM_DTR, dtr) && SetModemLine(fd, TIOCM_RTS, rts);
}

}  // namespace ttyline
