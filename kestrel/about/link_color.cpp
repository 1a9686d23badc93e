// SPDX-License-Identifier: MIT
// The contrast search of the link label.
#include "link_color.h"

#include <cstdlib>

int GetBrightness(COLORREF cr) {
    // Pure blue, 0x00FF0000, gives 255 / 3 = 85.
    return static_cast<int>(((cr & 0xFF) + ((cr >> 8) & 0xFF) + ((cr >> 16) & 0xFF)) / 3);
}

COLORREF ChooseTextColor(COLORREF crWanted, COLORREF crFace, COLORREF crWindowText,
                         unsigned* pnTests) {
    unsigned nTests = 0;
    const auto result = [&](COLORREF cr) {
        if (pnTests)
            *pnTests = nTests;
        return cr;
    };
    const int nFace = GetBrightness(crFace);
    // Unsigned 32-bit arithmetic wraps as the search relies on; the counter is 16 bits wide.
    uint32_t dwStep = crWanted << 8;
    // The first right shift undoes the left shift above, so the first candidate is crWanted
    // without its top byte.
    uint32_t dwTotal = 0;
    bool bLeftward = false;
    uint16_t wTries = 10000;
    for (;;) {
        if (wTries == 0)
            return result(crWindowText);
        dwStep = bLeftward ? dwStep << 8 : dwStep >> 8;
        dwTotal += dwStep;
        uint32_t dwCandidate = dwTotal;
        if (--wTries == 0)
            return result(crWindowText);
        while (dwCandidate != 0) {
            ++nTests;
            if (std::abs(nFace - GetBrightness(dwCandidate)) >= 48)
                return result(dwCandidate);
            // Darkens the candidate by at most 3 per channel. Blue on a face of brightness 100
            // starts at 85, too close, and is returned at 0x009C0000, brightness 52, on the 34th
            // test.
            dwCandidate -= dwStep & 0x00030303;
            // Rounds and candidates share this counter. It also ends the loop when the masked step
            // is 0 and the candidate stands still.
            if (--wTries == 0)
                return result(crWindowText);
        }
        // Once the step reaches the low byte it moves left for good and is finally shifted out to
        // 0.
        if ((dwStep & 0xFF) != 0)
            bLeftward = true;
    }
}
