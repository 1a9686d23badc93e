// SPDX-License-Identifier: MIT
// The link label's colour search: pure arithmetic on 32-bit colour values in the 0x00BBGGRR
// layout (red in bits 0-7, green in 8-15, blue in 16-23).
#pragma once

#include <cstdint>

using COLORREF = uint32_t;

inline constexpr COLORREF kLinkNormalColor = 0x00FF0000;  // blue
inline constexpr COLORREF kLinkHoverColor = 0x000000FF;   // red

// Integer mean of the three colour bytes; bits 24-31 are ignored.
int GetBrightness(COLORREF cr);

// A colour near crWanted whose brightness differs from that of crFace by 48 or more; crWindowText
// when 10000 tries find none. pnTests, when given, receives the number of candidates tested.
COLORREF ChooseTextColor(COLORREF crWanted, COLORREF crFace, COLORREF crWindowText,
                         unsigned* pnTests = nullptr);
