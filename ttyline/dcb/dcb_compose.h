// SPDX-License-Identifier: MIT
// The device-control block a line is opened with, composed from its six settings. IO_Online
// opens the port with it, and the terminal composes the same block for its snapshot from the
// main window's lists: both link this one rule (into the library it is compiled, not exported).
#pragma once

#include <cstdint>

#include "ttyline.h"

// Only the low 8 bits of nFlowControl, nParity, nByteSize and nStopBits count; a flow code
// other than 1 (XON/XOFF) and 2 (RTS/CTS with DTR handshake) means none.
DCB ComposeDcb(uint32_t dwBaudRate, int32_t nFlowControl, int32_t nParity, int32_t nByteSize,
               int32_t nStopBits);

// The 32-bit word of bit fields, fBinary in bit 0.
uint32_t DcbFlags(const DCB& dcb);

// Bits of that word. fDtrControl takes bits 4 and 5: DTR_CONTROL_HANDSHAKE sets the upper one,
// which only hardware flow control composes.
inline constexpr uint32_t kDcbDtrHandshakeBit = 1u << 5;
// fOutX: XON/XOFF on output, which only software flow control composes.
inline constexpr uint32_t kDcbOutXBit = 1u << 8;
