// SPDX-License-Identifier: MIT
// The cell rule without a widget: what each mode and base makes of a byte, and which part of it
// is black.
#include <gtest/gtest.h>

#include <string>

#include "cell_rule.h"

namespace {

// One row of the table: a byte, the mode and base to show it in, and the cell expected back.
// TextAndBlackPart runs once for each row.
struct CellCase {
    const char* name;
    uint8_t byte;
    uint8_t mode;
    // Picks how the code in braces is written: 0xFF is {ff} with 'x', {377} with 'o' and {255}
    // with 'u'; 'b' and the unknown '?' both give two groups of four bits.
    char base;
    std::string text;  // empty: nothing is written
    // Leading characters that are black: 1 for "A{41}", where only the A is, and 0 for a bare
    // code. Not compared when text is empty, so the 1 in those rows has no effect.
    int black;
};

const CellCase kCases[] = {
    {"CodeOnly", 'A', MODE_ASCII_ONLY, 'x', "{41}", 0},
    {"CharacterOnly", 'A', MODE_CHARACTERS_ONLY, 'x', "A", 1},
    {"CharacterOnlyEvenUnprintable", 0x07, MODE_CHARACTERS_ONLY, 'x', "\x07", 1},
    {"NulIsWrittenAsASpace", 0x00, MODE_CHARACTERS_ONLY, 'x', " ", 1},
    {"NulWithItsCode", 0x00, MODE_CHARACTERS_AND_ASCII, 'x', " {00}", 1},
    {"PrintableOnlyKeepsTab", '\t', MODE_PRINTABLE_ONLY, 'x', "\t", 1},
    {"PrintableOnlyKeepsCr", '\r', MODE_PRINTABLE_ONLY, 'x', "\r", 1},
    {"PrintableOnlyDropsBell", 0x07, MODE_PRINTABLE_ONLY, 'x', "", 1},
    {"PrintableOnlyDropsDel", 0x7F, MODE_PRINTABLE_ONLY, 'x', "", 1},
    {"PrintableOnlyDropsHighBytes", 0xA0, MODE_PRINTABLE_ONLY, 'x', "", 1},
    {"PrintableOnlyKeepsTilde", '~', MODE_PRINTABLE_ONLY, 'x', "~", 1},
    {"CharacterAndCode", 'A', MODE_CHARACTERS_AND_ASCII, 'x', "A{41}", 1},
    {"CharacterAndBinaryCodeIsTheLongest", 'A', MODE_CHARACTERS_AND_ASCII, 'b', "A{0100 0001}", 1},
    {"AutoPrintable", 'A', MODE_PRINTABLE_OR_AUTO_ASCII, 'x', "A", 1},
    {"AutoCodeForUnprintable", 0x1F, MODE_PRINTABLE_OR_AUTO_ASCII, 'x', "{1f}", 0},
    {"AutoLineFeedIsACharacter", '\n', MODE_PRINTABLE_OR_AUTO_ASCII, 'x', "\n", 1},
    {"AutoCarriageReturnWritesNothing", '\r', MODE_PRINTABLE_OR_AUTO_ASCII, 'x', "", 1},
    {"Decimal", 0xFF, MODE_ASCII_ONLY, 'u', "{255}", 0},
    {"DecimalPadded", 0x07, MODE_ASCII_ONLY, 'u', "{007}", 0},
    {"Octal", 0xFF, MODE_ASCII_ONLY, 'o', "{377}", 0},
    {"Hexadecimal", 0xFF, MODE_ASCII_ONLY, 'x', "{ff}", 0},
    {"Binary", 0x05, MODE_ASCII_ONLY, 'b', "{0000 0101}", 0},
    {"AnUnknownBaseIsBinary", 0x80, MODE_ASCII_ONLY, '?', "{1000 0000}", 0},
    {"AnUnknownModeWritesNothing", 'A', 7, 'x', "", 1},
};

class CellRule : public testing::TestWithParam<CellCase> {};

TEST_P(CellRule, TextAndBlackPart) {
    const CellCase& c = GetParam();
    const ByteCell cell = CellFor(c.byte, c.mode, c.base);
    // Built from pointer and length, so the comparison covers exactly the characters the cell
    // claims and doesn't depend on a terminating NUL.
    EXPECT_EQ(std::string(cell.text, cell.length), c.text);
    if (cell.length > 0) {
        EXPECT_EQ(cell.black, c.black);
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, CellRule, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CellCase>& row) {
                             // The row's name becomes the end of the test's name, so it must be
                             // unique in the table and hold only letters, digits and underscores,
                             // or GoogleTest rejects it.
                             return std::string(row.param.name);
                         });

}  // namespace
