// SPDX-License-Identifier: MIT
#include "keypad_entry.h"

#include <cstdio>

// Turns keypad digits into a byte's code: the base letter gives radix and width, and each new
// digit joins the entry text, which is then read as a number and trimmed. The code can exceed 255,
// so the caller has to check it before sending.
KeypadBase KeypadBaseFor(char chBase) {
    switch (chBase) {
        case 'o':
            return {8, 3};
        case 'u':
            return {10, 3};
        case 'x':
            return {16, 2};
        default:
            return {2, 8};
    }
}

namespace {
int DigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return -1;
}
}  // namespace

uint32_t PutKeypadDigit(std::string& strEntry, unsigned nDigit, bool bPrepend, char chBase) {
    char digit[4];
    std::snprintf(digit, sizeof digit, "%x", nDigit & 0xFFu);
    if (bPrepend)
        strEntry.insert(0, digit);
    else
        strEntry += digit;

    const KeypadBase base = KeypadBaseFor(chBase);
    // An entry left over from another base can be longer than any code of this one: the
    // value saturates rather than wrapping round to a small code.
    uint64_t code = 0;
    for (char c : strEntry) {
        const int value = DigitValue(c);
        if (value < 0 || static_cast<unsigned>(value) >= base.radix)
            break;
        code = code * base.radix + static_cast<unsigned>(value);
        if (code > UINT32_MAX)
            code = UINT32_MAX;
    }

    // In base 'x', appending 5 to "41" returns 0x415 and leaves "5"; prepending 0 to "41" returns
    // 0x41 and leaves "41", so a complete entry can be sent again.
    if (strEntry.size() > base.width) {
        if (bPrepend)
            strEntry.erase(0, strEntry.size() - base.width);
        else
            strEntry.erase(0, base.width);
    }
    return static_cast<uint32_t>(code);
}

bool KeypadDigitEnabled(unsigned nDigit, char chBase) {
    if (nDigit == 0)
        return true;
    return nDigit < KeypadBaseFor(chBase).radix;
}
