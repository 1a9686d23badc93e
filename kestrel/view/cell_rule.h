// SPDX-License-Identifier: MIT
// The cell a byte becomes on screen, by the display mode and the base of its code: the rule of
// RenderByte without a widget. A cell is the byte's character, its code in braces, or both (the
// character first); its first `black` characters are drawn black, the rest red.
#pragma once

#include <cstddef>
#include <cstdint>

// Display-mode codes; bit 0 is set exactly in the modes that show codes.
enum : uint8_t {
    MODE_ASCII_ONLY = 1,
    MODE_CHARACTERS_ONLY = 4,
    MODE_PRINTABLE_ONLY = 12,
    MODE_CHARACTERS_AND_ASCII = 13,
    MODE_PRINTABLE_OR_AUTO_ASCII = 15,
};

// Printable: 32-126, TAB, LF and CR.
inline bool IsPrintableByte(uint8_t c) {
    return (c >= 32 && c <= 126) || c == 9 || c == 10 || c == 13;
}

// The code text of a byte in a base, "{", digits, "}", into a buffer of at least 12 bytes;
// returns its length. A base other than 'o', 'u' and 'x' gives binary, as the keypad treats it.
inline size_t FormatCodeInto(uint8_t c, char base, char* out) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t n = 0;
    out[n++] = '{';
    switch (base) {
        case 'x':
            out[n++] = kHex[c >> 4];
            out[n++] = kHex[c & 15];
            break;
        case 'u':
            out[n++] = static_cast<char>('0' + c / 100);
            out[n++] = static_cast<char>('0' + c / 10 % 10);
            out[n++] = static_cast<char>('0' + c % 10);
            break;
        case 'o':
            out[n++] = static_cast<char>('0' + (c >> 6));
            out[n++] = static_cast<char>('0' + (c >> 3 & 7));
            out[n++] = static_cast<char>('0' + (c & 7));
            break;
        default:
            for (int bit = 7; bit >= 0; --bit) {
                out[n++] = (c >> bit & 1) ? '1' : '0';
                if (bit == 4)
                    out[n++] = ' ';
            }
            break;
    }
    out[n++] = '}';
    return n;
}

// At most 12 characters (a character and a binary code): it fits on the stack, and RenderByte
// takes it from there without allocating.
struct ByteCell {
    char text[16];
    uint8_t length = 0;  // 0: the byte writes nothing
    uint8_t black = 1;   // characters of the black part
};

// The cell of a byte; an unknown mode writes nothing. A carriage return in mode 15 writes
// nothing either: it takes the caret back to the line's start, which is the view's to do. A NUL
// character is written as a space.
inline ByteCell CellFor(uint8_t c, uint8_t mode, char base) {
    ByteCell cell;
    switch (mode) {
        case MODE_ASCII_ONLY:
            cell.length = static_cast<uint8_t>(FormatCodeInto(c, base, cell.text));
            cell.black = 0;
            break;
        case MODE_CHARACTERS_ONLY:
            cell.text[cell.length++] = static_cast<char>(c);
            break;
        case MODE_PRINTABLE_ONLY:
            if (IsPrintableByte(c))
                cell.text[cell.length++] = static_cast<char>(c);
            break;
        case MODE_CHARACTERS_AND_ASCII:
            cell.text[0] = static_cast<char>(c);
            cell.length = static_cast<uint8_t>(1 + FormatCodeInto(c, base, cell.text + 1));
            break;
        case MODE_PRINTABLE_OR_AUTO_ASCII:
            if (c == 13)
                break;
            if (IsPrintableByte(c)) {
                cell.text[cell.length++] = static_cast<char>(c);
            } else {
                cell.length = static_cast<uint8_t>(FormatCodeInto(c, base, cell.text));
                cell.black = 0;
            }
            break;
        default:
            break;
    }
    // Only a character can be NUL; code texts are digits in braces.
    if (cell.length > 0 && cell.text[0] == '\0')
        cell.text[0] = ' ';
    return cell;
}
