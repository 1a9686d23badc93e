// SPDX-License-Identifier: MIT
// The device-control block the terminal opens its line with, composed from the six line
// settings of the main window by the same rule as ttyline's IO_Online, and its bytes as the
// snapshot compares them.
#pragma once

#include <array>
#include <cstdint>

#include "ttyline.h"

// Only the low 8 bits of nFlowControl, nParity, nByteSize and nStopBits count; a flow code
// other than 1 (XON/XOFF) and 2 (RTS/CTS with DTR handshake) means none.
DCB ComposeDcb(uint32_t dwBaudRate, int32_t nFlowControl, int32_t nParity, int32_t nByteSize,
               int32_t nStopBits);

// The 32-bit word of bit fields, fBinary in bit 0.
uint32_t DcbFlags(const DCB& dcb);

// The 28 bytes, each field written explicitly in little-endian order.
std::array<uint8_t, 28> DcbBytes(const DCB& dcb);

// The block those 28 bytes describe, every field and bit (reserved ones too) set from them.
DCB DcbFromBytes(const std::array<uint8_t, 28>& bytes);
