// SPDX-License-Identifier: MIT
// The kernel's terminal header, alone: it clashes with the C library's <termios.h>.
#include <asm/termbits.h>

#include "termios_dcb.h"

#include <functional>

#include <gtest/gtest.h>

#include "device_fixture.h"

namespace {

using device_test::LineDcb;
using device_test::PtyPortTest;
using ttyline::ComposeTermios;
using ttyline::SettingsKept;

// What a terminal looks like before anyone set it: cooked, echoing, with signals.
termios2 CookedBase() {
    // Only the flags and speeds are filled in. The control characters stay zero from the
    // initialiser, so a value found there after composing was put there by ComposeTermios.
    termios2 t{};
    t.c_iflag = ICRNL | IXON | IMAXBEL | BRKINT | IUTF8;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = B38400 | CS8 | CREAD | HUPCL;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL | ECHOKE;
    // 38400 agrees with B38400 above and differs from the rates the tests ask for, so a base rate
    // left in place would show.
    t.c_ospeed = t.c_ispeed = 38400;
    return t;
}

// One change to a valid 9600 baud block, and whether ComposeTermios takes the result. The change
// edits the block in place, so a row names just the fields it is about.
struct RefusedCase {
    const char* name;
    std::function<void(DCB&)> change;
    bool accepted;
};

// Most rows break a single rule. The accepted ones mark where a rule stops: 1.5 stop bits pass
// with 5 data bits but not with 6 or 8, and equal XON and XOFF characters matter only while fOutX
// or fInX is set.
const RefusedCase kRefused[] = {
    {"four_data_bits", [](DCB& d) { d.ByteSize = 4; }, false},
    {"nine_data_bits", [](DCB& d) { d.ByteSize = 9; }, false},
    {"zero_data_bits", [](DCB& d) { d.ByteSize = 0; }, false},
    {"baud_zero", [](DCB& d) { d.BaudRate = 0; }, false},
    {"one_and_half_stop_with_8", [](DCB& d) { d.StopBits = ONE5STOPBITS; }, false},
    {"one_and_half_stop_with_6",
     [](DCB& d) {
         d.StopBits = ONE5STOPBITS;
         d.ByteSize = 6;
     },
     false},
    {"one_and_half_stop_with_5",
     [](DCB& d) {
         d.StopBits = ONE5STOPBITS;
         d.ByteSize = 5;
     },
     true},
    {"stop_code_3", [](DCB& d) { d.StopBits = 3; }, false},
    {"parity_code_5", [](DCB& d) { d.Parity = 5; }, false},
    {"xon_equals_xoff_with_outx",
     [](DCB& d) {
         // One direction at a time, here and in the next row, so that a check looking at just one
         // of the two flags fails a row.
         d.fOutX = 1;
         d.XoffChar = d.XonChar;
     },
     false},
    {"xon_equals_xoff_with_inx",
     [](DCB& d) {
         d.fInX = 1;
         d.XoffChar = d.XonChar;
     },
     false},
    {"xon_equals_xoff_without_xonxoff", [](DCB& d) { d.XoffChar = d.XonChar; }, true},
    {"all_zero_but_baud_and_size",
     [](DCB& d) {
         // Saved first, because the assignment below zeroes the whole block. What is left has
         // XonChar equal to XoffChar, both 0, yet passes since neither flow flag is set.
         const uint32_t baud = d.BaudRate;
         d = DCB{};
         d.BaudRate = baud;
         d.ByteSize = 8;
     },
     true},
};

class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTest, ComposeRefusesWhatNoDeviceCanDo) {
    DCB dcb = LineDcb(9600);
    GetParam().change(dcb);
    termios2 out{};
    EXPECT_EQ(ComposeTermios(dcb, CookedBase(), &out), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedTest, ::testing::ValuesIn(kRefused),
                         [](const auto& row) { return std::string(row.param.name); });

// A framing as the DCB codes it, and the termios bits it must turn into.
struct FramingCase {
    const char* name;
    uint8_t byteSize, parity, stopBits;
    tcflag_t cflags;  // within CSIZE | PARENB | PARODD | CMSPAR | CSTOPB
};

// Mark and space parity both need CMSPAR; PARODD tells them apart, set for mark and clear for
// space. The 1.5 stop bits have no flag of their own: they are CSTOPB together with CS5.
const FramingCase kFraming[] = {
    {"8N1", 8, NOPARITY, ONESTOPBIT, CS8},
    {"7E1", 7, EVENPARITY, ONESTOPBIT, CS7 | PARENB},
    {"7O2", 7, ODDPARITY, TWOSTOPBITS, CS7 | PARENB | PARODD | CSTOPB},
    {"8M1", 8, MARKPARITY, ONESTOPBIT, CS8 | PARENB | PARODD | CMSPAR},
    {"6S1", 6, SPACEPARITY, ONESTOPBIT, CS6 | PARENB | CMSPAR},
    {"5N1_5", 5, NOPARITY, ONE5STOPBITS, CS5 | CSTOPB},
};

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, ComposesRawModeWithTheFraming) {
    const FramingCase& c = GetParam();
    termios2 t{};
    // 250000 has no B constant, so the rate can be carried only as a number in c_ospeed.
    ASSERT_TRUE(ComposeTermios(LineDcb(250000, IO_FLOW_NONE, c.parity, c.byteSize, c.stopBits),
                               CookedBase(), &t));
    // The whole mask is compared, so a stray bit fails as surely as a missing one: 7E1 must leave
    // PARODD, CMSPAR and CSTOPB clear.
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB), c.cflags);
    EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
    // Zero input rate bits mean that input runs at the output rate.
    EXPECT_EQ(t.c_cflag & CIBAUD, 0u);
    EXPECT_EQ(t.c_ospeed, 250000u);
    // The base has CREAD but not CLOCAL, so CLOCAL has to be added. Without it an open or a read
    // could depend on the carrier signal.
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity != NOPARITY);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF | BRKINT | IMAXBEL | IUTF8), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ISIG | ICANON | ECHO | IEXTEN), 0u);
    // The base holds 0 here. With VMIN and VTIME both 0, a read on an idle line would return 0
    // bytes at once.
    EXPECT_EQ(t.c_cc[VMIN], 1);
}

// GoogleTest allows only letters, digits and underscores in these names, hence 5N1_5 for one and a
// half stop bits.
INSTANTIATE_TEST_SUITE_P(Cases, FramingTest, ::testing::ValuesIn(kFraming),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ComposeTermios, FlowControlCodes) {
    termios2 t{};
    DCB dcb = LineDcb(9600, IO_FLOW_SOFTWARE);
    // Not the usual 0x11 and 0x13, so fixed characters in place of the block's own would be
    // noticed.
    dcb.XonChar = 0x21;
    dcb.XoffChar = 0x23;
    ASSERT_TRUE(ComposeTermios(dcb, CookedBase(), &t));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
    EXPECT_EQ(t.c_cc[VSTART], 0x21);
    EXPECT_EQ(t.c_cc[VSTOP], 0x23);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);

    // t still holds the software settings, and the base itself has IXON set; both must be gone
    // from the result.
    ASSERT_TRUE(ComposeTermios(LineDcb(9600, IO_FLOW_HARDWARE), CookedBase(), &t));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);

    // CTS output flow alone, or RTS handshake alone, each asks for CRTSCTS.
    dcb = LineDcb(9600);
    dcb.fOutxCtsFlow = 1;
    ASSERT_TRUE(ComposeTermios(dcb, CookedBase(), &t));
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
    dcb = LineDcb(9600);
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    ASSERT_TRUE(ComposeTermios(dcb, CookedBase(), &t));
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);

    // Follows a result with CRTSCTS set, so this also shows that nothing carries over from the
    // previous output.
    ASSERT_TRUE(ComposeTermios(LineDcb(9600), CookedBase(), &t));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
}

// The read-back check: a real device must keep the framing, a pseudo-terminal need not.
TEST(SettingsKept, ComparesWhatTheDriverKept) {
    termios2 wanted{};
    ASSERT_TRUE(
        ComposeTermios(LineDcb(250000, IO_FLOW_HARDWARE, EVENPARITY, 7), CookedBase(), &wanted));
    EXPECT_TRUE(SettingsKept(wanted, wanted, false));

    termios2 ptyLike = wanted;  // what the pseudo-terminal driver does to it
    // 7 data bits with even parity become 8 with none. The same pair is then judged twice, and
    // only the last argument, true for a pseudo-terminal, changes the verdict.
    ptyLike.c_cflag = (ptyLike.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
    EXPECT_TRUE(SettingsKept(wanted, ptyLike, true));
    EXPECT_FALSE(SettingsKept(wanted, ptyLike, false));

    termios2 noFlow = wanted;
    noFlow.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    // Lost flow control is not excused even for a pseudo-terminal.
    EXPECT_FALSE(SettingsKept(wanted, noFlow, true));

    termios2 reencoded = wanted;  // the same rate under its B constant, or quantised a little
    // 249000 is 0.4 % below 250000 and passes; 230400, about 8 % below, is a different rate and
    // fails. The tolerance lies somewhere between.
    reencoded.c_ospeed = 249000;
    EXPECT_TRUE(SettingsKept(wanted, reencoded, false));
    reencoded.c_ospeed = 230400;
    EXPECT_FALSE(SettingsKept(wanted, reencoded, false));
}

// After SetState on a pseudo-terminal, the settings read back from the kernel are the ones
// asked for.
struct ReadBackCase {
    const char* name;
    uint32_t baud;
    int flow;
};

const ReadBackCase kReadBack[] = {
    {"9600_none", 9600, IO_FLOW_NONE},
    {"250000_software", 250000, IO_FLOW_SOFTWARE},
    {"115200_hardware", 115200, IO_FLOW_HARDWARE},
    {"31250_none", 31250, IO_FLOW_NONE},
};

// PtyPortTest is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second ::testing::Test base.
class ReadBackTest : public device_test::PtyPortTest,
                     public ::testing::WithParamInterface<ReadBackCase> {};

TEST_P(ReadBackTest, KernelHasTheSettings) {
    const ReadBackCase& c = GetParam();
    auto device = OpenPty();
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->SetState(LineDcb(c.baud, c.flow)));

    termios2 t{};
    // Read from the descriptor rather than from anything the device object remembers, so the
    // checks see what the driver really stored.
    ASSERT_TRUE(ttyline::ReadTermios(device->Descriptor(), &t));
    EXPECT_EQ(t.c_ospeed, c.baud);
    EXPECT_EQ(t.c_ispeed, c.baud);
    // IXON and IXOFF are compared in every row, so the rows without software flow control also
    // prove that they are off.
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.flow == IO_FLOW_SOFTWARE);
    EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.flow == IO_FLOW_SOFTWARE);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.flow == IO_FLOW_HARDWARE);
    EXPECT_EQ(t.c_cc[VSTART], 0x11);
    EXPECT_EQ(t.c_cc[VSTOP], 0x13);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadBackTest, ::testing::ValuesIn(kReadBack),
                         [](const auto& row) { return std::string(row.param.name); });

// A pseudo-terminal drops parity and data bits; that is accepted there. Refused blocks fail
// on the device too, and leave its settings as they were.
TEST_F(PtyPortTest, PseudoTerminalAcceptsFramingItDrops) {
    auto device = OpenPty();
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->SetState(LineDcb(9600, IO_FLOW_NONE, MARKPARITY, 7, TWOSTOPBITS)));
    // Taken after the accepted block, whose framing the driver may have altered, so the comparison
    // is with what the kernel holds and not with what was asked.
    termios2 before{};
    ASSERT_TRUE(ttyline::ReadTermios(device->Descriptor(), &before));
    // Four data bits here and a zero rate next: each is refused for its own reason, and neither
    // may be applied in part.
    EXPECT_FALSE(device->SetState(LineDcb(9600, IO_FLOW_NONE, NOPARITY, 4)));
    EXPECT_FALSE(device->SetState(LineDcb(0)));
    termios2 after{};
    ASSERT_TRUE(ttyline::ReadTermios(device->Descriptor(), &after));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_ospeed, before.c_ospeed);
}

}  // namespace
