// SPDX-License-Identifier: MIT
// The device-control block as Linux terminal settings (termios2, so any baud rate is exact).
// Only termios_dcb.cpp includes the kernel's terminal header, which clashes with the C
// library's <termios.h>; users of the full struct (its tests) include <asm/termbits.h> alone.
#pragma once

#include "ttyline.h"

struct termios2;

namespace ttyline {

// Composes the settings for `dcb` over `base` (the device's current settings), in raw mode.
// False when the block asks for what no device can do: ByteSize outside 5 to 8, one and a half
// stop bits with other than 5 data bits, a parity or stop-bit code out of range, baud rate 0,
// or XonChar equal to XoffChar with XON/XOFF on.
bool ComposeTermios(const DCB& dcb, const termios2& base, termios2* out);

// Whether the device kept what was asked. A pseudo-terminal keeps no framing (the kernel
// forces 8 data bits and drops parity), so those are not compared there.
bool SettingsKept(const termios2& wanted, const termios2& got, bool pseudoTerminal);

// Reads the settings of the terminal open on fd.
bool ReadTermios(int fd, termios2* out);

// Applies dcb to the terminal open on fd: the settings, read back and checked, then DTR and
// RTS as fDtrControl and fRtsControl say. False when the block is refused, the device did not
// keep a setting, or the device failed.
bool ApplyDcb(int fd, const DCB& dcb, bool pseudoTerminal);

}  // namespace ttyline
