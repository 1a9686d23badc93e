// SPDX-License-Identifier: MIT
// The keypad's arithmetic: how digits make up the code of one byte in the current base.
#pragma once

#include <cstdint>
#include <string>

struct KeypadBase {
    unsigned radix;
    unsigned width;  // digits of one code
};

// 'b' binary 2/8, 'o' octal 8/3, 'u' decimal 10/3, 'x' hexadecimal 16/2; any other letter
// counts as binary.
KeypadBase KeypadBaseFor(char chBase);

// Puts one digit (its lower-case hexadecimal character) at the end of the entry, or at its
// front when bPrepend, and returns the code the whole entry stands for, read before the entry
// is trimmed and up to its first character that is no digit of the radix. Then trims the
// front: when prepending to width characters, when appending by a whole code's width, so the
// next digit after a complete code starts a new entry.
uint32_t PutKeypadDigit(std::string& strEntry, unsigned nDigit, bool bPrepend, char chBase);

// Whether digit button 1002 + nDigit is enabled in that base; "&0" always is.
bool KeypadDigitEnabled(unsigned nDigit, char chBase);
