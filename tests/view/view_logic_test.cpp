// SPDX-License-Identifier: MIT
// The view's pure rules: the device-control block it composes, and Copy's line breaks.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "clipboard_text.h"
#include "dcb_compose.h"

struct DcbCase {
    const char* name;
    int32_t flow;
    int32_t parity;
    uint32_t flags;
};

class ComposedDcb : public ::testing::TestWithParam<DcbCase> {};

TEST_P(ComposedDcb, FlagsWordFollowsFlowAndParity) {
    const DcbCase& c = GetParam();
    const DCB dcb = ComposeDcb(115200, c.flow, c.parity, 7, TWOSTOPBITS);
    EXPECT_EQ(DcbFlags(dcb), c.flags);
    EXPECT_EQ(dcb.BaudRate, 115200u);
    EXPECT_EQ(dcb.ByteSize, 7);
    EXPECT_EQ(dcb.Parity, static_cast<uint8_t>(c.parity));
    EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
}

INSTANTIATE_TEST_SUITE_P(
    Flow, ComposedDcb,
    ::testing::Values(DcbCase{"None", 0, 0, 0x1091}, DcbCase{"Software", 1, 0, 0x1311},
                      DcbCase{"Hardware", 2, 0, 0x20A5}, DcbCase{"NoneOdd", 0, 1, 0x1093},
                      DcbCase{"SoftwareEven", 1, 2, 0x1313}, DcbCase{"HardwareSpace", 2, 4, 0x20A7},
                      DcbCase{"UnknownCodeIsNone", 3, 0, 0x1091},
                      DcbCase{"OnlyLowByteCounts", 0x101, 0, 0x1311}),
    [](const ::testing::TestParamInfo<DcbCase>& row) { return std::string(row.param.name); });

TEST(ComposedDcb, StartUpDefaultsGiveTheKnownBytes) {
    const std::array<uint8_t, 28> expected = {
        0x1C, 0x00, 0x00, 0x00, 0x80, 0x25, 0x00, 0x00, 0x91, 0x10, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x08, 0x00, 0x02, 0x08, 0x00, 0x00, 0x11, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(DcbBytes(ComposeDcb(9600, 0, 0, 8, 0)), expected);
}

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
