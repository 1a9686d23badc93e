// SPDX-License-Identifier: MIT
// The main window's rules without a window: the command line, the keypad's arithmetic, the
// lists and the title, the port descriptions behind the port list, the status line's text,
// the window's size, and the words for a refused port.
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "command_line.h"
#include "keypad_entry.h"
#include "lock_file.h"
#include "panel_lists.h"
#include "port_info.h"
#include "port_list.h"
#include "pty_pair.h"
#include "status_line.h"
#include "window_size.h"

namespace {

// One row of a table-driven test, a pattern the keypad and status line tests below share: a
// parameterized suite runs its single body once per row, so a new case is a new row and no new
// code. The expected value sits in the row beside the input.
struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;  // as the process receives them
    const char* fileName;
};

// The vectors hold arguments that are already split, so quotes and blanks inside one belong to the
// file name. The five characters of a.kses plus a tab and b.kses stay one name, and the quotes
// around "a b.kses" must survive. Given a.kses and b.kses, the rule answers a.kses and drops the
// other.
const CommandLineCase kCommandLines[] = {
    {"no_argument", {"/usr/bin/kestrel"}, ""},
    {"plain_argument", {"kestrel", "lab.kses"}, "lab.kses"},
    {"spaces_kept",
     {"/opt/my tools/kestrel", "/home/ann/bench rig/scope.kses"},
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

// The lambda names each test after its row. GoogleTest wants these names unique within the suite
// and made of letters, digits and underscores, so a row name must not hold blanks or dashes.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineRule, ::testing::ValuesIn(kCommandLines),
                         [](const auto& row) { return std::string(row.param.name); });

struct CaptureOptionCase {
    const char* name;
    std::vector<std::string> args;
    const char* capture;
    std::vector<std::string> rest;  // what the settings-file rule then sees
};

class CaptureOption : public ::testing::TestWithParam<CaptureOptionCase> {};

TEST_P(CaptureOption, IsTakenOutBeforeTheSettingsFile) {
    const CaptureOptionCase& c = GetParam();
    // TakeCaptureOption edits the vector it is given, while GetParam() hands out a const row,
    // hence the copy. The second check below reads what the call left in it.
    std::vector<std::string> args = c.args;
    EXPECT_EQ(TakeCaptureOption(args), c.capture);
    EXPECT_EQ(args, c.rest);
}

// Both spellings count, "--capture gps.log" as two elements and "--capture=my line.bin" as one,
// and they may stand on either side of the settings file. Each use is removed even when a later
// one overrides it: of "kestrel --capture 1 --capture 2" the value is 2 and just "kestrel" is
// left. Element 0 is the program's path, so it is left alone even if it reads "--capture".
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureOption,
    ::testing::Values(
        CaptureOptionCase{"none", {"kestrel", "a.kses"}, "", {"kestrel", "a.kses"}},
        CaptureOptionCase{"before_the_file",
                          {"kestrel", "--capture", "gps.log", "a.kses"},
                          "gps.log",
                          {"kestrel", "a.kses"}},
        CaptureOptionCase{"after_the_file",
                          {"kestrel", "a.kses", "--capture=my line.bin"},
                          "my line.bin",
                          {"kestrel", "a.kses"}},
        CaptureOptionCase{
            "last_one_counts", {"kestrel", "--capture", "1", "--capture", "2"}, "2", {"kestrel"}},
        CaptureOptionCase{
            "program_path_is_not_an_option", {"--capture", "x"}, "", {"--capture", "x"}}),
    [](const auto& row) { return std::string(row.param.name); });

// One digit at a time, as the buttons give them: the code the entry stands for and what is
// left of the entry afterwards.
struct DigitCase {
    const char* name;
    // 'x' is hexadecimal, 'u' decimal, 'o' octal and 'b' binary. The table's 'q' row fixes that an
    // unknown letter counts as binary.
    char base;
    const char* before;
    unsigned digit;
    // True puts the digit in front of the entry, false behind it: with "101" and 0 in binary, true
    // gives "0101", which is still 5.
    bool prepend;
    // Wider than a byte because the result can pass 255: decimal "25" and 6 give 256, which the
    // caller can then tell from a valid code.
    uint32_t code;
    const char* after;
};

// The code comes from the whole joined entry, before it is cut to the base's length. Hexadecimal
// "41" with 0 behind it reads as 0x410, and then only the new digit "0" stays; with 0 in front it
// reads "041", which is 0x41, and the last two digits "41" stay. In the last row the joined digits
// make 0x1000000041, more than 32 bits; keeping only the low 32 would give a plausible 0x41, so
// 0xFFFFFFFF is expected.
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
    // Each base with its highest usable digit. The loops below try all sixteen digits against it,
    // so octal must enable 0 to 7 and refuse 8 to 15. The '?' row holds an unknown base to the
    // binary rule, as the digit table does.
    const std::pair<char, unsigned> highest[] = {{'b', 1}, {'o', 7}, {'u', 9}, {'x', 15}, {'?', 1}};
    for (const auto& [base, top] : highest)
        for (unsigned digit = 0; digit < 16; ++digit)
            EXPECT_EQ(KeypadDigitEnabled(digit, base), digit <= top)
                << "base " << base << " digit " << digit;
}

TEST(PanelLists, EntriesInOrderWithTheirItemData) {
    const auto ports = PortEntries();
    // A fatal check, since front() and back() on an empty vector are undefined. The item data is
    // the port number itself, not the row index: the last row, index 254, carries 255.
    ASSERT_EQ(ports.size(), 255u);
    EXPECT_EQ(ports.front().text, "COM1:");
    EXPECT_EQ(ports.back().text, "COM255:");
    EXPECT_EQ(ports.back().data, 255u);

    // std::copy does not check the room at its target, so this size and the length of kBaudRates
    // must change together.
    uint32_t rates[15];
    std::copy(kBaudRates.begin(), kBaudRates.end(), rates);
    const auto bauds = BaudRateEntries(rates);
    ASSERT_EQ(bauds.size(), 15u);
    EXPECT_EQ(bauds.front().text, "110");
    EXPECT_EQ(bauds[6].data, 9600u);
    EXPECT_EQ(bauds.back().text, "256000");

    // Folds a list into one string of text=data pairs, so a single comparison covers the order,
    // the wording and the item data, and a failure prints the whole list.
    auto summary = [](const std::vector<ListEntry>& entries) {
        std::string s;
        for (const auto& e : entries)
            s += e.text.toStdString() + "=" + std::to_string(e.data) + ";";
        return s;
    };
    EXPECT_EQ(summary(DisplayModeEntries()),
              "Printable Characters or Auto-ASCII=15;Characters and ASCII=13;"
              "Printable Characters Only=12;Characters Only=4;ASCII Only=1;");
    // The data are the character codes of the base letters the keypad takes: 120 is 'x', 117 'u',
    // 111 'o' and 98 'b'.
    EXPECT_EQ(summary(BaseEntries()), "Hexadecimal=120;Decimal=117;Octal=111;Binary=98;");
    EXPECT_EQ(summary(FlowControlEntries()), "No Flow Ctrl=0;Software=1;Hardware=2;");
    // Rows are not in the order of their values: Even, with 2, stands before Odd, with 1. An entry
    // has to be found by its data and not by its row. The stop bits below have a similar trap,
    // where the value 1 means 1.5 bits.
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
    // rfind with position 0 can match only at the start, so this is a prefix test; what the
    // summary adds after "present" is left open.
    EXPECT_EQ(present.rfind("COM200: " + pty.slavePath() + " (environment), present", 0), 0u)
        << present;

    setenv("TTYLINE_COM201", "/nonexistent/ttyUSB9", 1);
    EXPECT_EQ(portinfo::PortSummary(portinfo::DescribePort(201)),
              "COM201: /nonexistent/ttyUSB9 (environment), not present");
    // The environment belongs to the whole test process, so each variable is removed again before
    // a later test could find the port mapped.
    unsetenv("TTYLINE_COM201");
    setenv("TTYLINE_COM202", "rfc2217://lab-rack:2217", 1);
    EXPECT_EQ(portinfo::PortSummary(portinfo::DescribePort(202)),
              "COM202: rfc2217://lab-rack:2217 (environment), network port (RFC 2217)");
    unsetenv("TTYLINE_COM202");
    EXPECT_EQ(portinfo::PortSummary(portinfo::DescribePort(250)), "COM250: no device mapped");
}

// What an entry of the port list says: the port alone when nothing is there, else what it
// leads to.
TEST(PortDescriptions, EntryTextsSayWhatAPresentPortLeadsTo) {
    // Filled in by hand so that the wording for a USB adapter can be checked without one plugged
    // in. Of its five USB strings only "FT232R USB UART" reaches the entry, after the device name
    // without "/dev/".
    portinfo::PortDescription usb;
    usb.port = 33;
    usb.mapping = {ttyline::PortSource::BuiltIn, "/dev/ttyUSB0"};
    usb.presence = portinfo::Presence::Present;
    usb.realPath = "/dev/ttyUSB0";
    usb.usb = portinfo::UsbInfo{"0403", "6001", "FTDI", "FT232R USB UART", "A1B2C3"};
    EXPECT_EQ(PortEntryText(33, PortLeadsTo(usb)), "COM33: ttyUSB0 FT232R USB UART");
    EXPECT_EQ(PortDevicePath(usb), "/dev/ttyUSB0");

    testing_support::PtyPair pty;
    pty.mapAsPort(200);
    const portinfo::PortDescription ptyPort = portinfo::DescribePort(200);
    // The five characters cut off are "/dev/": /dev/pts/4 becomes pts/4.
    EXPECT_EQ(PortEntryText(200, PortLeadsTo(ptyPort)).toStdString(),
              "COM200: " + pty.slavePath().substr(5));  // "pts/N"

    setenv("TTYLINE_COM201", "/nonexistent/ttyUSB9", 1);
    const portinfo::PortDescription missing = portinfo::DescribePort(201);
    // The two functions differ on a missing device: the list entry shows the port alone, while the
    // device path still names what the port is mapped to.
    EXPECT_EQ(PortEntryText(201, PortLeadsTo(missing)), "COM201:");
    EXPECT_EQ(PortDevicePath(missing), "/nonexistent/ttyUSB9");
    unsetenv("TTYLINE_COM201");

    setenv("TTYLINE_COM202", "rfc2217://lab-rack:2217", 1);
    const portinfo::PortDescription network = portinfo::DescribePort(202);
    EXPECT_EQ(PortEntryText(202, PortLeadsTo(network)), "COM202: lab-rack:2217 (RFC 2217)");
    EXPECT_EQ(PortDevicePath(network), "rfc2217://lab-rack:2217");
    unsetenv("TTYLINE_COM202");

    EXPECT_EQ(PortEntryText(250, PortLeadsTo(portinfo::DescribePort(250))), "COM250:");
    EXPECT_EQ(PortDevicePath(portinfo::DescribePort(250)), "");
}

struct StatusCase {
    const char* name;
    LineStatus status;
    const char* text;
};

// Builds the common case of 9600 baud and 8 data bits. Parity, stop bits, flow control and the
// counters keep the defaults of LineStatus, which the expected texts show as "N1, no flow control"
// and zero counts.
LineStatus Status(unsigned port, std::string device, LineState state, std::string reason = {}) {
    LineStatus s;
    s.port = port;
    s.device = std::move(device);
    s.baudRate = 9600;
    s.byteSize = 8;
    s.state = state;
    s.reason = std::move(reason);
    return s;
}

// Takes the status by value and returns the changed copy, so a table row can set further fields
// inside its initializer.
LineStatus With(LineStatus s, const std::function<void(LineStatus&)>& change) {
    change(s);
    return s;
}

const StatusCase kStatusLines[] = {
    {"open_pty",
     With(Status(1, "/dev/pts/4", LineState::OnLine),
          [](LineStatus& s) {
              // Counts are grouped by thousands, so this one reads 1,234,567. The network row
              // below receives 1 and expects the singular "1 byte".
              s.received = 1234567;
              s.sent = 12;
          }),
     "COM1 \u00b7 /dev/pts/4 \u00b7 9600 8N1, no flow control \u00b7 on line \u00b7 "
     "1,234,567 bytes received, 12 sent"},
    {"missing_device",
     Status(33, "/dev/ttyUSB0", LineState::Refused, "there is no device /dev/ttyUSB0"),
     "COM33 \u00b7 /dev/ttyUSB0 \u00b7 9600 8N1, no flow control \u00b7 refused: there is no "
     "device /dev/ttyUSB0 \u00b7 0 bytes received, 0 sent"},
    {"network_port",
     With(Status(7, "rfc2217://lab-rack:2217", LineState::OnLine),
          [](LineStatus& s) {
              s.baudRate = 115200;
              s.flowControl = 2;
              s.received = 1;
          }),
     "COM7 \u00b7 RFC 2217 server lab-rack:2217 \u00b7 115200 8N1, RTS/CTS \u00b7 on line "
     "\u00b7 1 byte received, 0 sent"},
    {"unmapped_off_line",
     With(Status(250, "", LineState::OffLine),
          [](LineStatus& s) {
              // These are codes, not counts: parity 2 is E and stop bits 1 is 1.5, so with 7 data
              // bits the line reads 7E1.5. Flow control 1 is XON/XOFF, and 2 in the row above is
              // RTS/CTS.
              s.byteSize = 7;
              s.parity = 2;
              s.stopBits = 1;
              s.flowControl = 1;
          }),
     "COM250 \u00b7 no device mapped \u00b7 9600 7E1.5, XON/XOFF \u00b7 off line \u00b7 0 "
     "bytes received, 0 sent"},
    {"lost", Status(33, "/dev/ttyUSB0", LineState::Lost),
     "COM33 \u00b7 /dev/ttyUSB0 \u00b7 9600 8N1, no flow control \u00b7 lost \u00b7 0 bytes "
     "received, 0 sent"},
    {"lost_when_opened", Status(33, "/dev/ttyUSB0", LineState::Lost, "no such file or directory"),
     "COM33 \u00b7 /dev/ttyUSB0 \u00b7 9600 8N1, no flow control \u00b7 lost: no such file or "
     "directory \u00b7 0 bytes received, 0 sent"},
    {"refused_without_reason_and_settings_from_a_file",
     With(Status(2, "/dev/ttyS1", LineState::Refused),
          [](LineStatus& s) {
              s.parity = 9;
              s.stopBits = 7;
          }),
     "COM2 \u00b7 /dev/ttyS1 \u00b7 9600 8??, no flow control \u00b7 refused \u00b7 0 bytes "
     "received, 0 sent"},
    {"capturing",
     With(Status(1, "/dev/pts/4", LineState::OnLine),
          [](LineStatus& s) {
              s.captureFile = "/home/ann/gps.log";
              s.captureLog = true;
              // With no device name beside it the hint ends at "COM33 has a device"; the next row
              // sets the name and gets it in brackets.
              s.otherPresentPort = 33;
          }),
     "COM1 \u00b7 /dev/pts/4 \u00b7 9600 8N1, no flow control \u00b7 on line \u00b7 0 bytes "
     "received, 0 sent \u00b7 capturing into /home/ann/gps.log (log) \u00b7 COM33 has a device"},
    {"another_port_has_a_device",
     With(Status(1, "/dev/ttyS0", LineState::Refused, "input/output error"),
          [](LineStatus& s) {
              s.otherPresentPort = 33;
              s.otherPresentDevice = "ttyUSB0 FT232R USB UART";
          }),
     "COM1 \u00b7 /dev/ttyS0 \u00b7 9600 8N1, no flow control \u00b7 refused: input/output "
     "error \u00b7 0 bytes received, 0 sent \u00b7 COM33 has a device (ttyUSB0 FT232R USB "
     "UART)"},
};

class StatusLine : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusLine, SaysPortDeviceLineStateAndCounts) {
    EXPECT_EQ(StatusLineText(GetParam().status), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusLine, ::testing::ValuesIn(kStatusLines),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(WindowSize, TheFontShrinksOnlyUntilTheWindowFits) {
    // A window ten pixels wide per point, 400 pixels high: 12 points fit 120 pixels.
    const auto sizeAt = [](double points) { return QSize(static_cast<int>(points * 10), 400); };
    // At 9 points the window is 90 pixels wide and fits, so the size is kept; a roomy screen does
    // not enlarge the font.
    EXPECT_EQ(FittingPointSize(9, sizeAt, QSize(1000, 500)), 9);
    EXPECT_EQ(FittingPointSize(13.5, sizeAt, QSize(120, 500)), 12);
    // 124 pixels would allow 12.4 points, but the answer moves in half points: 12.5 needs 125
    // pixels, so 12 it is. The next line has exactly those 125.
    EXPECT_EQ(FittingPointSize(13.5, sizeAt, QSize(124, 500)), 12);
    EXPECT_EQ(FittingPointSize(13.5, sizeAt, QSize(125, 500)), 12.5);
    // Too low for any font: the smallest, not an endless search.
    EXPECT_EQ(FittingPointSize(9, sizeAt, QSize(1000, 300)), kSmallestPointSize);
}

TEST(WindowSize, StartsAtTheRememberedSizeWithinTheScreenAndNeverBelowTheTemplate) {
    // The screen limits the size first and the minimum has the last word, each side on its own. On
    // the 800 by 600 screen below, a remembered 2000 by 2000 is cut to 800 by 600, then the width
    // is raised to 1080 while 600 stays, being above 560.
    const QSize minimum(1080, 560), screen(1904, 1032);
    const std::pair<QSize, QSize> cases[] = {
        {QSize(), minimum},                    // nothing remembered: the template's size
        {QSize(1400, 800), QSize(1400, 800)},  // as the user left it
        {QSize(600, 300), minimum},            // never below the template
        {QSize(3000, 2000), screen},           // a larger screen's size: this screen's
        {QSize(1400, 300), QSize(1400, 560)},  // each side on its own
    };
    for (const auto& [remembered, start] : cases)
        EXPECT_EQ(StartSize({remembered, false}, minimum, screen), start) << remembered.width();
    // A screen narrower than the template: the template's width all the same.
    EXPECT_EQ(StartSize({QSize(2000, 2000), false}, minimum, QSize(800, 600)), QSize(1080, 600));
}

TEST(WindowSize, ThePlacementFileKeepsSizeAndMaximisedState) {
    const std::string dir = testing::TempDir() + "/kestrel-placement";
    const QString file = QString::fromStdString(dir + "/kestrel/window.conf");
    // A file left by an earlier run would make the next check fail, since that one expects an
    // invalid size when there is nothing to load.
    QFile::remove(file);
    EXPECT_FALSE(LoadWindowPlacement(file).size.isValid());
    ASSERT_TRUE(StoreWindowPlacement(file, {QSize(1300, 777), true}));
    const WindowPlacement back = LoadWindowPlacement(file);
    EXPECT_EQ(back.size, QSize(1300, 777));
    EXPECT_TRUE(back.maximized);
    // A folder that cannot be made: not written, and nothing else happens.
    EXPECT_FALSE(StoreWindowPlacement("/proc/kestrel/window.conf", {QSize(1, 1), false}));
}

// A child that holds the port as another program would, until the test ends.
class Holder {
public:
    // Forks a child that runs hold() itself, so whatever it opens or locks belongs to another
    // process. The child reports 'y' or 'n' through the pipe and the parent waits for that byte;
    // once the constructor returns without a failure, the hold is in place and the test may probe
    // at once.
    explicit Holder(const std::function<bool()>& hold) {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            const char ok = hold() ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1)
                _exit(1);
            // Keeps the child alive with its descriptors open, as a flock ends when the last of
            // them closes. Leaving by _exit keeps the child from running the test program's own
            // exit handlers.
            pause();
            _exit(0);
        }
        char ok = 'n';
        if (read(ready[0], &ok, 1) != 1 || ok != 'y')
            ADD_FAILURE() << "the child cannot hold";
        close(ready[0]);
        close(ready[1]);
    }
    ~Holder() {
        // Needed when pipe or fork failed: kill with -1 would signal every process the user may
        // signal.
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGKILL);
        // Reaps the child, so on return its PID is free and its descriptors are closed. The probe
        // after the second block relies on that to find the port free again.
        waitpid(m_pid, nullptr, 0);
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// The kernel's name for the process, cut to 15 characters. The child is forked without an exec and
// so bears the test program's name, which is read here instead of being written into the expected
// text.
std::string Comm(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// What ttyline-ports and the window say of a refused port: a holder named by its PID and
// program, whether by a lock file or a flock, and what a look without opening finds.
TEST(PortRefusals, NameTheHolderAndWhatTheLookWithoutOpeningFinds) {
    testing_support::PtyPair pty;
    pty.mapAsPort(200);
    const std::string slave = pty.slavePath();
    EXPECT_EQ(portinfo::ProbeRefusal(portinfo::DescribePort(200)), 0);
    {
        // Holds nothing: this child only lends a living PID for the lock file, which the test
        // writes on its behalf.
        Holder child([] { return true; });
        const std::string lockFile = ttyline::LockDirectory() + "/" + ttyline::LockFileName(slave);
        // The temporary stream closes at the end of the statement, so the PID is in the file
        // before DescribePort looks.
        std::ofstream(lockFile) << child.pid() << "\n";
        const portinfo::PortDescription d = portinfo::DescribePort(200);
        EXPECT_EQ(portinfo::ProbeRefusal(d), EBUSY);
        EXPECT_EQ(portinfo::RefusalReason(d, EBUSY), "busy: held by process " +
                                                         std::to_string(child.pid()) + " (" +
                                                         Comm(child.pid()) + ")");
        // Must go before the next block, which is to find the port busy through the flock alone.
        std::remove(lockFile.c_str());
    }
    {
        Holder child([&] {
            // The descriptor stays open on purpose, as the lock lives with it. O_NOCTTY keeps the
            // terminal from becoming the child's controlling terminal.
            const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
            return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        });
        const portinfo::PortDescription d = portinfo::DescribePort(200);
        EXPECT_EQ(portinfo::ProbeRefusal(d), EBUSY);
        EXPECT_EQ(portinfo::RefusalReason(d, EBUSY).rfind(
                      "busy: held by process " + std::to_string(child.pid()), 0),
                  0u);
    }
    EXPECT_EQ(portinfo::ProbeRefusal(portinfo::DescribePort(200)), 0);

    // /dev/null exists and opens but is no terminal, hence ENOTTY; the missing path after it gives
    // ENOENT.
    setenv("TTYLINE_COM201", "/dev/null", 1);
    EXPECT_EQ(portinfo::ProbeRefusal(portinfo::DescribePort(201)), ENOTTY);
    setenv("TTYLINE_COM201", "/nonexistent/ttyUSB9", 1);
    EXPECT_EQ(portinfo::ProbeRefusal(portinfo::DescribePort(201)), ENOENT);
    EXPECT_EQ(portinfo::RefusalReason(portinfo::DescribePort(201), ENOENT),
              "there is no device /nonexistent/ttyUSB9");
    unsetenv("TTYLINE_COM201");
    // The same ENOENT as above with other words: the reason depends on whether the port has a
    // mapping, not on the error alone.
    EXPECT_EQ(portinfo::RefusalReason(portinfo::DescribePort(250), ENOENT),
              "no device is mapped to COM250");
}

// Permission denied names the group that owns the device, which the user must be in.
TEST(PortRefusals, PermissionDeniedNamesTheDevicesGroup) {
    testing_support::PtyPair pty;
    pty.mapAsPort(200);
    const std::string slave = pty.slavePath();
    // Only root may give the device to any group, so the chown is confined to this branch. Other
    // users keep the group the pseudo-terminal came with, and the name expected below is read back
    // from the device in both cases.
    if (geteuid() == 0) {
        // Root is in no group but its own: a device of the usual serial group shows the words.
        const group* dialout = getgrnam("dialout");
        if (dialout == nullptr)
            GTEST_SKIP() << "no group dialout";
        ASSERT_EQ(chown(slave.c_str(), 0, dialout->gr_gid), 0);
    }
    ASSERT_EQ(chmod(slave.c_str(), 0660), 0);
    struct stat st {};
    ASSERT_EQ(stat(slave.c_str(), &st), 0);
    const std::string name = getgrgid(st.st_gid)->gr_name;
    // EACCES is passed in rather than provoked, so the test needs no open that fails, which root
    // would hardly get.
    const std::string words = portinfo::RefusalReason(portinfo::DescribePort(200), EACCES);
    EXPECT_EQ(
        words.rfind("permission denied: you must be in the group '" + name + "' that owns " + slave,
                    0),
        0u)
        << words;
    // With 0600 the group has no access, so joining it would not help and the words must name the
    // owner instead.
    ASSERT_EQ(chmod(slave.c_str(), 0600), 0);
    EXPECT_EQ(portinfo::RefusalReason(portinfo::DescribePort(200), EACCES)
                  .rfind("permission denied: only its owner '", 0),
              0u);
}

}  // namespace
