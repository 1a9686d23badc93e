// SPDX-License-Identifier: MIT
// The device-control block the six line settings compose, and its 28 bytes.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "dcb_bytes.h"
#include "dcb_compose.h"

// Runs ComposeDcb over a table of flow and parity codes, comparing each resulting flags word with
// a literal, then compares one whole block byte by byte to pin the field layout too.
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
    // The named bits tell the flow control back, as the main window's list reads it.
    const auto flow = static_cast<uint8_t>(c.flow);
    // Hardware flow replaces the DTR and RTS enable values with handshake: 0x1091 loses 0x1010 and
    // gains 0x2020 plus the CTS bit 0x4, giving 0x20A5.
    EXPECT_EQ((DcbFlags(dcb) & kDcbDtrHandshakeBit) != 0, flow == IO_FLOW_HARDWARE);
    EXPECT_EQ((DcbFlags(dcb) & kDcbOutXBit) != 0, flow == IO_FLOW_SOFTWARE);
    EXPECT_EQ(dcb.BaudRate, 115200u);
    EXPECT_EQ(dcb.ByteSize, 7);
    EXPECT_EQ(dcb.Parity, static_cast<uint8_t>(c.parity));
    EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
}

// Any parity but none adds just bit 0x2, as in 0x1091 to 0x1093; which parity it is shows only in
// the Parity byte.
INSTANTIATE_TEST_SUITE_P(
    Flow, ComposedDcb,
    ::testing::Values(DcbCase{"None", 0, 0, 0x1091}, DcbCase{"Software", 1, 0, 0x1311},
                      DcbCase{"Hardware", 2, 0, 0x20A5}, DcbCase{"NoneOdd", 0, 1, 0x1093},
                      DcbCase{"SoftwareEven", 1, 2, 0x1313}, DcbCase{"HardwareSpace", 2, 4, 0x20A7},
                      DcbCase{"UnknownCodeIsNone", 3, 0, 0x1091},
                      DcbCase{"OnlyLowByteCounts", 0x101, 0, 0x1311}),
    [](const ::testing::TestParamInfo<DcbCase>& row) { return std::string(row.param.name); });

TEST(ComposedDcb, StartUpDefaultsGiveTheKnownBytes) {
    // Multi-byte fields are little-endian: 0x1C is the length 28, 80 25 is 9600, 91 10 is flags
    // 0x1091.
    const std::array<uint8_t, 28> expected = {
        0x1C, 0x00, 0x00, 0x00, 0x80, 0x25, 0x00, 0x00, 0x91, 0x10, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x08, 0x00, 0x02, 0x08, 0x00, 0x00, 0x11, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(DcbBytes(ComposeDcb(9600, 0, 0, 8, 0)), expected);
}
