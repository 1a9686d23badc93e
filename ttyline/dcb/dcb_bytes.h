// SPDX-License-Identifier: MIT
// A device-control block as 28 bytes: how a settings file stores it and how the terminal's
// snapshot compares two blocks, the same on every machine whatever its compiler's layout.
#pragma once

#include <array>
#include <cstdint>

#include "ttyline.h"

// The 28 bytes, each field written explicitly in little-endian order.
std::array<uint8_t, 28> DcbBytes(const DCB& dcb);

// The block those 28 bytes describe, every field and bit (reserved ones too) set from them.
DCB DcbFromBytes(const std::array<uint8_t, 28>& bytes);
