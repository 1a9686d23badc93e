// SPDX-License-Identifier: MIT
// The view's pure rules: the device-control block it composes, and Copy's line breaks.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "clipboard_text.h"

struct BreakCase {
    const char* name;
    std::string in;
    std::string out;
};

class LineBreaks : public ::testing::TestWithParam<BreakCase> {};

TEST_P(LineBreaks, BecomeOneCrLfEach) {
    EXPECT_EQ(UniformLineBreaks(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Copy, LineBreaks,
    ::testing::Values(
        BreakCase{"Lf", "A\nB", "A\r\nB"}, BreakCase{"Cr", "A\rB", "A\r\nB"},
        BreakCase{"CrLf", "A\r\nB", "A\r\nB"},
        BreakCase{"ThreeCrAreTwoBreaks", "A\r\r\rB", "A\r\n\r\nB"},
        BreakCase{"LfCrIsOneBreak", "A\n\rB", "A\r\nB"},
        // Blank lines: the pane shows every line feed as a break of its own.
        BreakCase{"TwoLfAreABlankLine", "A\n\nB", "A\r\n\r\nB"},
        BreakCase{"AutoAsciiBlankLine", "one\n\ntwo\n", "one\r\n\r\ntwo\r\n"},
        BreakCase{"TwoCrLfAreABlankLine", "A\r\n\r\nB", "A\r\n\r\nB"},
        BreakCase{"TwoLfCrAreABlankLine", "A\n\r\n\rB", "A\r\n\r\nB"},
        BreakCase{"ThreeBlankLines", "A\n\n\n\nB", "A\r\n\r\n\r\n\r\nB"},
        BreakCase{"CrCrThenLf", "A\r\r\nB", "A\r\n\r\nB"},
        BreakCase{"CodesBetweenBreaks", "A{41}\r{0d}\n{0a}B", "A{41}\r\n{0d}\r\n{0a}B"},
        // Selections that start or end on a break, or hold only breaks.
        BreakCase{"StartsOnLf", "\nB", "\r\nB"}, BreakCase{"StartsOnCrLf", "\r\nB", "\r\nB"},
        BreakCase{"StartsOnBlankLine", "\n\nB", "\r\n\r\nB"}, BreakCase{"EndsOnLf", "A\n", "A\r\n"},
        BreakCase{"EndsOnCr", "A\r", "A\r\n"}, BreakCase{"EndsOnBlankLine", "A\n\n", "A\r\n\r\n"},
        BreakCase{"OnlyOneLf", "\n", "\r\n"}, BreakCase{"OnlyOneCr", "\r", "\r\n"},
        BreakCase{"Empty", "", ""},
        BreakCase{"NoBreaks", std::string("a\0b", 3), std::string("a\0b", 3)}),
    [](const ::testing::TestParamInfo<BreakCase>& row) { return std::string(row.param.name); });
