// SPDX-License-Identifier: MIT
// The reader: how lines split into entries, what each entry does, and what a file of any size
// or content makes of the settings. With --write-corpus DIR the program writes the table's files
// into DIR instead (the fuzzer's seeds).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <tuple>
#include <vector>

#include "dcb_bytes.h"
#include "dcb_compose.h"
#include "settings_file.h"
#include "settings_format.h"
#include "settings_test_support.h"

using settings_test::TempDir;
using settings_test::WriteBytes;
using namespace std::string_literals;

// GoogleTest finds this by argument-dependent lookup, so it stays outside the unnamed namespace,
// beside TerminalSettings. A failed comparison then shows both sides as settings-file text.
void PrintTo(const TerminalSettings& s, std::ostream* os) {
    *os << "\n" << FormatSettings(s);
}

namespace {

const std::array<uint8_t, 28> kDefaultDcb = DcbBytes(ComposeDcb(9600, 0, 0, 8, 0));

// Differs from the defaults in every value, so that each change shows.
TerminalSettings Current() {
    TerminalSettings s;
    s.nDisplayMode = 4;
    s.chBase = 'o';
    s.bLocalEcho = 1;
    s.bCanBackspace = 0;
    s.nPortNumber = 7;
    // Gives the bytes distinct values, 0xA0 for the first up to 0xBB for the last of 28, so a DCB
    // line that covers too much or lands at the wrong offset is noticed.
    for (size_t i = 0; i < s.dcb.size(); ++i)
        s.dcb[i] = static_cast<uint8_t>(0xA0 + i);
    s.nSlowTransmission = 0;
    return s;
}

// One row of the table. The name serves both as the test's suffix and as the corpus file's name,
// so it must be unique and made of letters, digits or underscores.
struct ReadCase {
    const char* name;
    // A std::string and not a C string, since the NulBytes row has zeros inside its content.
    std::string file;
    // What the file changes, from Current() with the port already 1.
    void (*change)(TerminalSettings&);
    // What bReset must hold after the read. A later mode does not take it back: in
    // RepeatedKeyLastWins, Mode=01 raises it and it is still set after Mode=0c.
    bool bResetBackCount;
    // Slow transmission before the read. SlowTransmission100 starts at 1 because its expected
    // result, 0, would otherwise look the same as no change. It comes last with a default so that
    // other rows can leave it out.
    uint8_t nStartSlow = 0;
};

// For files whose entries are all ignored; the port still goes to 1, which the test applies before
// calling this.
void Nothing(TerminalSettings&) {}

std::string WithLf(std::string s) {
    std::string out;
    for (char c : s)
        if (c != '\r')
            out += c;
    return out;
}

// The table shared by the parameterized test and by --write-corpus, built on first use. Header
// rows rest on exact section names: "[Comms" loses its last character as if that were the bracket,
// giving section "Comm", so its port is ignored. "[X" is too short to be a header, so the Port=06
// after it still belongs to Comms.
const std::vector<ReadCase>& ReadCases() {
    // Values are hexadecimal and are narrowed by field. Mode= 0x10d keeps the low byte, 13, and
    // Port=105 gives 5, while Echo=100 keeps all 32 bits as 0x100. SlowTransmission becomes 0 or 1
    // from its low byte: 7 gives 1, 100 gives 0. DCB digits are taken in pairs from byte 0, so 1c7
    // sets 0x1c and then 7 from the lone digit, leaving the remaining bytes alone.
    static const std::vector<ReadCase> cases = {
        {"Defaults", settings_test::Fixture("defaults.kses"),
         [](TerminalSettings& s) { s = TerminalSettings{}, s.dcb = kDefaultDcb; }, true},
        {"DefaultsWithLfOnly", WithLf(settings_test::Fixture("defaults.kses")),
         [](TerminalSettings& s) { s = TerminalSettings{}, s.dcb = kDefaultDcb; }, true},
        {"CrHeavyLineEnds", "[DisplayMode]\r\r\n\r\nMode=0d\r\r\r\n\n\rBase=u\r",
         [](TerminalSettings& s) { s.nDisplayMode = 13, s.chBase = 'u'; }, true},
        {"NoLineEndAtTheEnd", "[DisplayMode]\r\nMode=0d",
         [](TerminalSettings& s) { s.nDisplayMode = 13; }, true},
        {"CommsHeaderUnclosed", "[Comms\r\nPort=05\r\nSlowTransmission=1\r\n", Nothing, false},
        {"CommsHeaderSpaceSuffixed", "[Comms] \r\nPort=05\r\nSlowTransmission=1\r\n", Nothing,
         false},
        {"ModeWithSpacedEquals", "[DisplayMode]\r\nMode = 0d\r\n", Nothing, false},
        {"Mode0dResetsBackCount", "[DisplayMode]\r\nMode=0d\r\n",
         [](TerminalSettings& s) { s.nDisplayMode = 13; }, true},
        {"Mode0cKeepsBackCount", "[DisplayMode]\r\nMode=0c\r\n",
         [](TerminalSettings& s) { s.nDisplayMode = 12; }, false},
        {"ModeLowByteWithBlankAndPrefix", "[DisplayMode]\r\nMode= 0x10d\r\n",
         [](TerminalSettings& s) { s.nDisplayMode = 13; }, true},
        {"BaseEmpty", "[DisplayMode]\r\nBase=\r\n", [](TerminalSettings& s) { s.chBase = 0; },
         false},
        {"BaseXyz", "[DisplayMode]\r\nBase=xyz\r\n", [](TerminalSettings& s) { s.chBase = 'x'; },
         false},
        {"EchoAndBackspace32Bit", "[DisplayMode]\r\nEcho=100\r\nBackspace=123456789\r\n",
         [](TerminalSettings& s) { s.bLocalEcho = 0x100, s.bCanBackspace = 0xFFFFFFFF; }, false},
        {"ValuesWithoutDigits", "[DisplayMode]\r\nEcho=zz\r\nMode=\r\n",
         [](TerminalSettings& s) { s.bLocalEcho = 0, s.nDisplayMode = 0; }, false},
        {"SlowTransmission7", "[Comms]\r\nSlowTransmission=7\r\n",
         [](TerminalSettings& s) { s.nSlowTransmission = 1; }, false},
        {"SlowTransmission100", "[Comms]\r\nSlowTransmission=100\r\n",
         [](TerminalSettings& s) { s.nSlowTransmission = 0; }, false, 1},
        {"PortLowByte", "[Comms]\r\nPort=105\r\n", [](TerminalSettings& s) { s.nPortNumber = 5; },
         false},
        {"DcbFourDigits", "[Comms]\r\nDCB=1c00\r\n",
         [](TerminalSettings& s) { s.dcb[0] = 0x1c, s.dcb[1] = 0; }, false},
        {"DcbOddLastDigit", "[Comms]\r\nDCB=1c7\r\n",
         [](TerminalSettings& s) { s.dcb[0] = 0x1c, s.dcb[1] = 7; }, false},
        {"DcbDigitsBeyond56Ignored", "[Comms]\r\nDCB=" + std::string(28 * 2, '5') + "ffff\r\n",
         [](TerminalSettings& s) { s.dcb.fill(0x55); }, false},
        {"DcbLinesOverwriteWhatTheyCover",
         "[Comms]\r\nDCB=" + std::string(28 * 2, '1') + "\r\nDCB=22\r\n",
         [](TerminalSettings& s) { s.dcb.fill(0x11), s.dcb[0] = 0x22; }, false},
        {"DisplayModeOnly", "[DisplayMode]\r\nMode=01\r\n",
         [](TerminalSettings& s) { s.nDisplayMode = 1; }, true},
        {"ThreeCharacterSection", "[Comms]\r\nPort=05\r\n[C]\r\nPort=09\r\n",
         [](TerminalSettings& s) { s.nPortNumber = 5; }, false},
        {"TwoCharacterLineIgnored", "[Comms]\r\nPort=05\r\n[X\r\nPort=06\r\n",
         [](TerminalSettings& s) { s.nPortNumber = 6; }, false},
        {"OtherSectionsAndCaseIgnored",
         "Mode=01\r\n[Version]\r\nMode=0d\r\n[displaymode]\r\nMode=0c\r\n[Comms]\r\nMODE=01\r\n",
         Nothing, false},
        {"RepeatedKeyLastWins", "[DisplayMode]\r\nMode=01\r\nMode=0c\r\n",
         [](TerminalSettings& s) { s.nDisplayMode = 12; }, true},
        {"CtrlZIsOrdinary", "[DisplayMode]\r\nMode=0d\x1a\r\n\x1a\r\nBase=u\r\n",
         [](TerminalSettings& s) { s.nDisplayMode = 13, s.chBase = 'u'; }, true},
        {"NulBytes", "[DisplayMode]\r\nBase=\0u\r\nMode\0=0d\r\nEcho=0\0 1\r\n"s,
         [](TerminalSettings& s) { s.chBase = 0, s.bLocalEcho = 0; }, false},
        {"EmptyFile", "", Nothing, false},
        {"BinaryBytes", "\xff\xfe[\x80]\r\n=\x01\r\n[\r\n]]]=\r\n\x80=\x81", Nothing, false},
    };
    return cases;
}

class ReadFile : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadFile, ChangesWhatTheFileSays) {
    const ReadCase& c = GetParam();
    TempDir dir;
    WriteBytes(dir / "t.kses", c.file);
    TerminalSettings settings = Current();
    // Set before the copy below, so that expected starts from the same value.
    settings.nSlowTransmission = c.nStartSlow;
    TerminalSettings expected = settings;
    // Comes before the row's change, so that a file with a port can override it: PortLowByte ends
    // at 5, while a file without one ends at 1 and not at the 7 it started with.
    expected.nPortNumber = 1;
    c.change(expected);
    bool bReset = false;
    EXPECT_EQ(ReadSettingsFile(dir / "t.kses", settings, bReset), SettingsRead::Complete);
    EXPECT_EQ(settings, expected);
    EXPECT_EQ(bReset, c.bResetBackCount);
}

INSTANTIATE_TEST_SUITE_P(Edges, ReadFile, ::testing::ValuesIn(ReadCases()),
                         [](const ::testing::TestParamInfo<ReadCase>& row) {
                             // Names each test after its row instead of its index, so a failure
                             // points to the table entry.
                             return std::string(row.param.name);
                         });

// Each line gives one entry, even one without content. The first '=' splits, so "a=b=c" has the
// value "b=c", and blanks are kept, which makes " [B]=v" a key and not a header. "P=" comes back
// empty because two characters are too few for an entry; the longer "Base=" in the table does
// count and sets the base to 0.
TEST(ReadEntry, SplitsLinesIntoSectionsKeysAndValues) {
    TempDir dir;
    WriteBytes(dir / "t.kses",
               "k=before\r\n[A]\r\na=b=c\r\n=x1\r\nno equals\r\nP=\r\n[Comms\r\n [B]=v\r\n"
               " k = v \r\n[C]\r\n");
    using Entry = std::tuple<std::string, std::string, std::string>;
    const std::vector<Entry> expected = {
        {"", "k", "before"},    {"A", "", ""}, {"A", "a", "b=c"}, {"A", "", "x1"},
        {"A", "", ""},          {"A", "", ""}, {"Comm", "", ""},  {"Comm", " [B]", "v"},
        {"Comm", " k ", " v "}, {"C", "", ""},
    };
    CSettingsFile file;
    ASSERT_TRUE(file.OpenForReading(dir / "t.kses"));
    std::vector<Entry> got;
    // The section is carried from call to call, so it starts empty for lines ahead of any header.
    // Key and value start stale to show that ReadEntry overwrites them, also on the call that
    // reports the end.
    std::string strSection, strKey = "stale", strValue = "stale";
    while (file.ReadEntry(strSection, strKey, strValue))
        got.emplace_back(strSection, strKey, strValue);
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(strKey.empty() && strValue.empty());
}

struct ParseCase {
    const char* text;
    uint32_t value;
};

class ParseHex : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseHex, AsA32BitStrtoul) {
    EXPECT_EQ(ParseHexValue(GetParam().text), GetParam().value) << GetParam().text;
}

// A minus sign wraps within 32 bits: "-10" is 0x100000000 - 0x10 = 0xFFFFFFF0. Anything over 32
// bits gives the maximum, and the sign does not alter that: "-100000000" is 0xFFFFFFFF, not 0. A
// plain strtoul with a 64-bit unsigned long would not stop at that limit.
INSTANTIATE_TEST_SUITE_P(
    Values, ParseHex,
    ::testing::Values(ParseCase{"", 0}, ParseCase{"zz", 0}, ParseCase{"0x", 0},
                      ParseCase{"0x1F", 0x1f}, ParseCase{" \t1f", 0x1f}, ParseCase{"1fz", 0x1f},
                      ParseCase{"+a", 10}, ParseCase{"-1", 0xFFFFFFFF},
                      ParseCase{"-10", 0xFFFFFFF0}, ParseCase{"ffffffff", 0xFFFFFFFF},
                      ParseCase{"100000000", 0xFFFFFFFF}, ParseCase{"-100000000", 0xFFFFFFFF},
                      ParseCase{"fffffffffffffffffffff", 0xFFFFFFFF}));

// A read error keeps the display settings read so far and applies no port and no DCB.
TEST(ReadLimits, LineLongerThanTheLimitIsAReadError) {
    TempDir dir;
    const std::string head = "[DisplayMode]\r\nMode=0d\r\n";
    // "Base=" takes 5 characters, so the line is exactly kMaxLineLength long without its line end;
    // long.kses adds one more.
    const std::string atLimit = "Base=" + std::string(CSettingsFile::kMaxLineLength - 5, 'u');
    WriteBytes(dir / "ok.kses", head + atLimit + "\r\n");
    WriteBytes(dir / "long.kses", head + atLimit + "u\r\nEcho=0\r\n");

    TerminalSettings settings = Current();
    bool bReset = false;
    EXPECT_EQ(ReadSettingsFile(dir / "ok.kses", settings, bReset), SettingsRead::Complete);
    EXPECT_EQ(settings.chBase, 'u');

    settings = Current();
    bReset = false;
    EXPECT_EQ(ReadSettingsFile(dir / "long.kses", settings, bReset), SettingsRead::Failed);
    // The port is expected to stay 7, where a complete read without a port entry would have made
    // it 1. Echo stays 1, as the Echo=0 behind the long line is never reached.
    TerminalSettings expected = Current();
    expected.nDisplayMode = 13;
    EXPECT_EQ(settings, expected);
    EXPECT_TRUE(bReset);
}

TEST(ReadLimits, FileLargerThanTheLimitChangesNothing) {
    TempDir dir;
    std::string big = "[DisplayMode]\r\nMode=0d\r\n";
    // Runs until the size is strictly above the limit. The valid Mode=0d at the top shows that the
    // file is refused before any entry is applied, unlike a line that is too long.
    while (big.size() <= CSettingsFile::kMaxFileSize)
        big += "; padding padding padding\r\n";
    WriteBytes(dir / "big.kses", big);
    TerminalSettings settings = Current();
    bool bReset = false;
    EXPECT_EQ(ReadSettingsFile(dir / "big.kses", settings, bReset), SettingsRead::Failed);
    EXPECT_EQ(settings, Current());
    EXPECT_FALSE(bReset);
}

TEST(ReadLimits, WhatIsNoRegularFileIsNotOpened) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Opening a FIFO that has no writer normally blocks, so a reader that simply opened it would
    // hang here. /dev/zero never ends, and a directory can be opened but not read as a file.
    for (const std::string& path :
         {dir / "missing.kses", dir.path().string(), dir / "fifo", std::string("/dev/zero")}) {
        TerminalSettings settings = Current();
        bool bReset = false;
        EXPECT_EQ(ReadSettingsFile(path, settings, bReset), SettingsRead::NotOpened) << path;
        EXPECT_EQ(settings, Current()) << path;
    }
}

TEST(ReadLimits, UnreadableFileIsNotOpened) {
    TempDir dir;
    WriteBytes(dir / "secret.kses", "[DisplayMode]\r\nMode=0d\r\n");
    chmod((dir / "secret.kses").c_str(), 0);
    // mkdtemp makes the directory accessible to its owner only. Without this, the ordinary user
    // would be stopped at the directory and the file's own mode would go untested.
    chmod(dir.path().c_str(), 0755);
    // Under root the body runs in a child process, where a failed EXPECT would not reach this
    // test, so both checks are returned as one bool.
    EXPECT_TRUE(settings_test::RunAsOrdinaryUser([&] {
        TerminalSettings settings = Current();
        bool bReset = false;
        return ReadSettingsFile(dir / "secret.kses", settings, bReset) == SettingsRead::NotOpened &&
               settings == Current();
    }));
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before GoogleTest sees the arguments; no tests run in this mode. DIR must already
    // exist, because opening a file for writing creates no folders.
    if (argc == 3 && std::string(argv[1]) == "--write-corpus") {
        for (const ReadCase& c : ReadCases())
            WriteBytes(std::string(argv[2]) + "/" + c.name + ".kses", c.file);
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
