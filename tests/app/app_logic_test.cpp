// The main window's rules without a window: the command line, the keypad's arithmetic, the
// lists and the title, and the port descriptions behind the port list's tooltips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.h"
#include "keypad_entry.h"
#include "panel_lists.h"
#include "port_info.h"
#include "pty_pair.h"

namespace {

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;  // as the process receives them
    const char* fileName;
};

const CommandLineCase kCommandLines[] = {
    {"no_argument", {"/usr/bin/kestrel"}, ""},
    {"plain_argument", {"kestrel", "lab.kses"}, "lab.kses"},
    {"spaces_kept", {"/opt/my tools/kestrel", "/home/ann/bench rig/scope.kses"},
     "/home/ann/bench rig/scope.kses"},
    {"quote_kept", {"kestrel", "rig\"1.kses"}, "rig\"1.kses"},
    {"quoted_whole_name_kept", {"kestrel", "\"a b.kses\""}, "\"a b.kses\""},
    {"leading_and_double_spaces_kept", {"kestrel", "  two  spaces.kses"}, "  two  spaces.kses"},
    {"tab_kept", {"kestrel", "a.kses\tb.kses"}, "a.kses\tb.kses"},
    {"second_argument_ignored", {"kestrel", "a.kses", "b.kses"}, "a.kses"},
    {"empty_first_argument_gives_none", {"kestrel", "", "b.kses"}, ""},
};

class CommandLineRule : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineRule, TakesTheFirstArgumentAsGiven) {
    const CommandLineCase& c = GetParam();
    EXPECT_EQ(FileNameFromArguments(c.args), c.fileName);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineRule, ::testing::ValuesIn(kCommandLines),
                         [](const auto& row) { return std::string(row.param.name); });

// One digit at a time, as the buttons give them: the code the entry stands for and what is
// left of the entry afterwards.
struct DigitCase {
    const char* name;
    char base;
    const char* before;
    unsigned digit;
    bool prepend;
    uint32_t code;
    const char* after;
};

const DigitCase kDigits[] = {
    {"hex_first_digit", 'x', "", 4, false, 4, "4"},
    {"hex_completes", 'x', "4", 1, false, 0x41, "41"},
    {"hex_after_complete_starts_anew", 'x', "41", 0, false, 0x410, "0"},
    {"hex_letter_lower_case", 'x', "", 10, false, 10, "a"},
    {"hex_prepend_zero", 'x', "a", 0, true, 10, "0a"},
    {"hex_prepend_to_complete_keeps_last_two", 'x', "41", 0, true, 0x41, "41"},
    {"decimal_255", 'u', "25", 5, false, 255, "255"},
    {"decimal_256", 'u', "25", 6, false, 256, "256"},
    {"octal_377", 'o', "37", 7, false, 255, "377"},
    {"octal_400", 'o', "40", 0, false, 256, "400"},
    {"binary_prepend", 'b', "101", 0, true, 5, "0101"},
    {"unknown_base_is_binary", 'q', "1111111", 1, false, 255, "11111111"},
    // An entry of another base stops the conversion at its first foreign digit.
    {"foreign_digits_stop_the_code", 'o', "9", 1, false, 0, "91"},
    // Left over from binary after a base change: no wrap round to a small code.
    {"long_leftover_saturates", 'x', "1000000041", 0, true, 0xFFFFFFFF, "41"},
};

class KeypadDigit : public ::testing::TestWithParam<DigitCase> {};

TEST_P(KeypadDigit, GivesTheCodeAndTrims) {
    const DigitCase& c = GetParam();
    std::string entry = c.before;
    EXPECT_EQ(PutKeypadDigit(entry, c.digit, c.prepend, c.base), c.code);
    EXPECT_EQ(entry, c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeypadDigit, ::testing::ValuesIn(kDigits),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(KeypadButtons, EnabledDigitsFollowTheBase) {
    const std::pair<char, unsigned> highest[] = {{'b', 1}, {'o', 7}, {'u', 9}, {'x', 15}, {'?', 1}};
    for (const auto& [base, top] : highest)
        for (unsigned digit = 0; digit < 16; ++digit)
            EXPECT_EQ(KeypadDigitEnabled(digit, base), digit <= top)
                << "base " << base << " digit " << digit;
}

TEST(PanelLists, EntriesInOrderWithTheirItemData) {
    const auto ports = PortEntries();
    ASSERT_EQ(ports.size(), 255u);
    EXPECT_EQ(ports.front().text, "COM1:");
    EXPECT_EQ(ports.back().text, "COM255:");
    EXPECT_EQ(ports.back().data, 255u);

    uint32_t rates[15];
    std::copy(kBaudRates.begin(), kBaudRates.end(), rates);
    const auto bauds = BaudRateEntries(rates);
    ASSERT_EQ(bauds.size(), 15u);
    EXPECT_EQ(bauds.front().text, "110");
    EXPECT_EQ(bauds[6].data, 9600u);
    EXPECT_EQ(bauds.back().text, "256000");

    auto summary = [](const std::vector<ListEntry>& entries) {
        std::string s;
        for (const auto& e : entries) s += e.text.toStdString() + "=" + std::to_string(e.data) + ";";
        return s;
    };
    EXPECT_EQ(summary(DisplayModeEntries()),
              "Printable Characters or Auto-ASCII=15;Characters and ASCII=13;"
              "Printable Characters Only=12;Characters Only=4;ASCII Only=1;");
    EXPECT_EQ(summary(BaseEntries()), "Hexadecimal=120;Decimal=117;Octal=111;Binary=98;");
    EXPECT_EQ(summary(FlowControlEntries()), "No Flow Ctrl=0;Software=1;Hardware=2;");
    EXPECT_EQ(summary(ParityEntries()), "No Parity=0;Even=2;Odd=1;Mark=3;Space=4;");
    EXPECT_EQ(summary(DataBitsEntries()),
              "4 Data Bits=4;5 Data Bits=5;6 Data Bits=6;7 Data Bits=7;8 Data Bits=8;");
    EXPECT_EQ(summary(StopBitsEntries()), "1 Stop Bit=0;1.5 Stop Bits=1;2 Stop Bits=2;");
}

TEST(PanelLists, TitleCarriesAStarWhileChanged) {
    EXPECT_EQ(WindowTitle("Untitled.kses", false), "Kestrel - [Untitled.kses]");
    EXPECT_EQ(WindowTitle("/tmp/a b.kses", true), "Kestrel - [/tmp/a b.kses*]");
}

TEST(PortDescriptions, SayWhereAPortLeadsAndWhetherItIsThere) {
    testing_support::PtyPair pty;
    pty.mapAsPort(200);
    const std::string present = portinfo::PortSummary(portinfo::DescribePort(200));
    EXPECT_EQ(present.rfind("COM200: " + pty.slavePath() + " (environment), present", 0), 0u)
        << present;

    setenv("TTYLINE_COM201", "/nonexistent/ttyUSB9", 1);
    EXPECT_EQ(portinfo::PortSummary(portinfo::DescribePort(201)),
              "COM201: /nonexistent/ttyUSB9 (environment), not present");
    unsetenv("TTYLINE_COM201");
    setenv("TTYLINE_COM202", "rfc2217://lab-rack:2217", 1);
    EXPECT_EQ(portinfo::PortSummary(portinfo::DescribePort(202)),
              "COM202: rfc2217://lab-rack:2217 (environment), network port (RFC 2217)");
    unsetenv("TTYLINE_COM202");
    EXPECT_EQ(portinfo::PortSummary(portinfo::DescribePort(250)), "COM250: no device mapped");
}

}  // namespace
