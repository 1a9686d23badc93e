// SPDX-License-Identifier: MIT
// kestrel-demo-device as a user meets it: started as a program, the path it prints opened through
// ttyline the way Kestrel opens a port.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ttyline.h"

// Starts the demo device as a child process and checks it from outside, by its output, its exit
// status and the bytes on its line. DemoDevice starts the program and reads the path from its
// first line of output; connect() then maps a port to that path and opens it through ttyline, and
// receiveUntil() gathers what arrives. The option tests need no line and use RunToEnd, which
// collects both outputs and the status. The environment variables and the IO_ functions, which
// mostly take no handle, are shared by the whole process, so a test holds one DemoDevice at a
// time.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// connect() ties this port number to the printed path through the variable TTYLINE_COM201.
constexpr int kPort = 201;
const uint8_t kFrame[] = {0x00, 0x07, 0x08, 0x1B, 0x7F, 0x80, 0xFF};

struct Finished {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out, err;
};

std::string ReadAll(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    // Ends at end of file, which comes when the last writing end of the pipe is closed; Spawn
    // closes the parent's copies for this reason.
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

// A child ended by a signal also gives -1. A device that SIGTERM simply kills therefore does not
// pass for one that ends with status 0.
int WaitStatus(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Starts the device with `args`, standard output and error on pipes.
pid_t Spawn(const std::vector<std::string>& args, int* out, int* err) {
    int o[2], e[2];
    // With O_CLOEXEC the child loses the pipes' own descriptors when the program starts and keeps
    // only the duplicates on 1 and 2, which dup2 makes without that flag.
    if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, o[1], 1);
    posix_spawn_file_actions_adddup2(&actions, e[1], 2);
    std::vector<char*> argv{const_cast<char*>(DEMO_DEVICE)};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // The argument list must end with a null pointer. The strings belong to args, which outlives
    // the call.
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Passing environ gives the child the variables set so far, among them the TTYLINE_LOCK_DIR
    // that DemoDevice sets just before.
    if (posix_spawn(&pid, DEMO_DEVICE, &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // If the parent kept the writing ends open, its reads would never come to an end of file.
    close(o[1]);
    close(e[1]);
    *out = o[0];
    *err = e[0];
    return pid;
}

Finished RunToEnd(const std::vector<std::string>& args) {
    Finished f;
    int out = -1, err = -1;
    const pid_t pid = Spawn(args, &out, &err);
    // The status stays -1 here, which matches none of the expected exit codes, so a program that
    // did not start fails the test.
    if (pid < 0)
        return f;
    f.out = ReadAll(out);
    f.err = ReadAll(err);
    close(out);
    close(err);
    // The child is waited for only after both pipes have come to their end, so that it can finish
    // writing first.
    f.status = WaitStatus(pid);
    return f;
}

int32_t Ignore(uint32_t) {
    return 0;
}

// A running device, and ttyline on line to the path it printed.
class DemoDevice {
public:
    explicit DemoDevice(const std::vector<std::string>& args) {
        char dir[] = "/tmp/demo-device-locks-XXXXXX";
        if (mkdtemp(dir))
            m_lockDir = dir;
        setenv("TTYLINE_LOCK_DIR", m_lockDir.c_str(), 1);
        m_pid = Spawn(args, &m_out, &m_err);
        if (m_pid < 0) {
            // ASSERT macros cannot be used in a constructor, so the failure is recorded by hand
            // and m_path stays empty.
            ADD_FAILURE() << "cannot start " << DEMO_DEVICE;
            return;
        }
        // The first line of standard output is the path; wait for it with a generous bound.
        std::string line;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            // Waits 100 ms at most, so that the loop comes back to look at its deadline even when
            // the device prints nothing.
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            // One byte at a time, so that nothing after the newline is taken from the pipe.
            char ch;
            if (read(m_out, &ch, 1) != 1)
                break;
            line.push_back(ch);
        }
        // This is also where the loop ends after a timeout or when the device closed its output
        // early; what came so far goes into the message.
        if (line.empty() || line.back() != '\n') {
            ADD_FAILURE() << "the device printed no path: '" << line << "'";
            return;
        }
        line.pop_back();
        m_path = line;
    }

    ~DemoDevice() {
        // The line is closed before the device is stopped, so that the device does not vanish from
        // under an open port.
        IO_Offline(1);
        unsetenv(("TTYLINE_COM" + std::to_string(kPort)).c_str());
        if (m_pid > 0) {
            const int status = stop();
            EXPECT_EQ(status, 0) << "a stopped device exits with status 0";
        }
        if (m_out >= 0)
            close(m_out);
        if (m_err >= 0)
            close(m_err);
        unsetenv("TTYLINE_LOCK_DIR");
        // rmdir removes only an empty directory, so it stands at the end, after the port has been
        // closed.
        if (!m_lockDir.empty())
            rmdir(m_lockDir.c_str());
    }

    const std::string& path() const { return m_path; }

    // Opens the printed path as COMn, 115200 8N1, as the terminal does.
    bool connect() {
        // The mapping must be set before IO_Online, which is given only the port number.
        setenv(("TTYLINE_COM" + std::to_string(kPort)).c_str(), m_path.c_str(), 1);
        return IO_Online(kPort, 115200, IO_FLOW_NONE, NOPARITY, 8, ONESTOPBIT, 4096, 4096) == 1;
    }

    // Receives until `done` says the bytes are enough, or 10 s have passed.
    template <class Done>
    std::string receiveUntil(Done done) {
        // After the deadline the bytes so far are returned without a failure, and the caller's
        // expectations decide. m_received is kept between calls, so done sees everything since the
        // device was connected.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!done(m_received) && std::chrono::steady_clock::now() < end) {
            IO_Read(4096, 100, 1, Ignore, 0);
            m_received.append(reinterpret_cast<const char*>(IO_GetInputBuffer()),
                              static_cast<size_t>(IO_GetInputLength()));
        }
        return m_received;
    }

    int stop() {
        kill(m_pid, SIGTERM);
        const int status = WaitStatus(m_pid);
        // Marks the child as already waited for, so that the destructor does not signal or wait
        // for that process number again.
        m_pid = -1;
        return status;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1, m_err = -1;
    std::string m_path, m_lockDir, m_received;
};

// Built with its length because the frame begins with a 0 byte, where a plain C string would end.
const std::string kFrameText(reinterpret_cast<const char*>(kFrame), sizeof kFrame);

TEST(DemoDevice, PlaysCountedLinesEachFollowedByTheFrame) {
    DemoDevice device({});
    ASSERT_TRUE(device.connect()) << device.path();
    // The 0 byte is written as the regex escape \x00, since a real one would cut the C string
    // short. The other bytes of the frame stand in the pattern as themselves.
    const std::regex tick("#(\\d{5}) T=\\d+\\.\\d\\d C\r\n" + std::string("\\x00") +
                          "\x07\x08\x1B\x7F\x80\xFF");
    auto ticks = [&](const std::string& bytes) {
        std::vector<int> counters;
        // Only whole lines followed by the whole frame count, so a cut-off beginning or end is
        // passed over. A line that starts with #00012 gives 12.
        for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), tick);
             it != std::sregex_iterator(); ++it)
            counters.push_back(std::stoi((*it)[1]));
        return counters;
    };
    const std::string got =
        device.receiveUntil([&](const std::string& bytes) { return ticks(bytes).size() >= 2; });
    const std::vector<int> counters = ticks(got);
    ASSERT_GE(counters.size(), 2u) << "received: " << testing::PrintToString(got);
    EXPECT_EQ(counters[1], counters[0] + 1);
    EXPECT_NE(got.find(kFrameText), std::string::npos);
}

TEST(DemoDevice, QuietEchoesEveryByteValueAndSendsNothingElse) {
    DemoDevice device({"--quiet"});
    ASSERT_TRUE(device.connect());
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    IO_Writen(all.data(), static_cast<int32_t>(all.size()), 10000, 1, Ignore, 0);
    IO_Writen(all.data(), static_cast<int32_t>(all.size()), 10000, 1, Ignore, 0);
    const std::string got =
        device.receiveUntil([](const std::string& bytes) { return bytes.size() >= 512; });
    // The 256 values were written twice, and the comparison is exact, so a line of the device's
    // own among the 512 bytes would fail here.
    EXPECT_EQ(got, all + all);
}

TEST(DemoDevice, RateStreamsNumberedPrintableLines) {
    DemoDevice device({"--rate", "50000"});
    ASSERT_TRUE(device.connect());
    const std::string got =
        device.receiveUntil([](const std::string& bytes) { return bytes.size() >= 1000; });
    // From the first whole line on: 72-byte lines, numbered one after the other.
    const size_t first = got.find("\r\n");
    ASSERT_NE(first, std::string::npos);
    // Eight digits, a space, 61 printable characters and the line end make 8 + 1 + 61 + 2 = 72
    // bytes.
    const std::regex line("(\\d{8}) [!-~]{61}\r\n");
    long previous = -1;
    int lines = 0;
    // Starts behind the first line end and leaves out a last line that is cut off. Of 1000 bytes
    // at most 72 are skipped and 928 / 72 gives 12 whole lines, more than the 10 asked for below.
    for (size_t at = first + 2; at + 72 <= got.size(); at += 72, ++lines) {
        std::smatch m;
        const std::string text = got.substr(at, 72);
        ASSERT_TRUE(std::regex_match(text, m, line)) << testing::PrintToString(text);
        const long number = std::stol(m[1]);
        // The first line has none before it to compare with.
        if (previous >= 0) {
            EXPECT_EQ(number, previous + 1);
        }
        previous = number;
    }
    EXPECT_GE(lines, 10);
}

// What the instrument sent while no terminal had the line is gone, as on a real line: one who
// connects late finds at most the last second's line and frame, not a backlog.
TEST(DemoDevice, LateTerminalFindsNoBacklog) {
    DemoDevice device({});
    std::this_thread::sleep_for(3500ms);  // the scenario: three ticks pass with nobody there
    ASSERT_TRUE(device.connect());
    uint32_t errors = 0;
    COMSTAT stat{};
    ASSERT_NE(IO_ClearCommError(&errors, &stat), 0);
    // One line of 18 bytes and the frame of 7 make 25. The three ticks that passed unheard would
    // be 75.
    EXPECT_LE(stat.cbInQue, std::string("#00003 T=21.74 C\r\n").size() + sizeof kFrame);
}

// A file of every byte value in runs, as a raw capture may hold it.
class PlayFile {
public:
    PlayFile() {
        char name[] = "/tmp/demo-device-play-XXXXXX";
        // mkstemp fills in the name in place, so the path is copied only after the call.
        const int fd = mkstemp(name);
        m_path = name;
        // The runs are run % 4 + 1 long: 2, 1, 4, 3 and over again. The 14 rounds add up to 33 *
        // 256 = 8448 bytes.
        for (int run = 1; run <= 40; run += 3)
            for (int value = 0; value < 256; ++value)
                m_bytes.append(static_cast<size_t>(run % 4 + 1), static_cast<char>(value));
        if (fd < 0 ||
            write(fd, m_bytes.data(), m_bytes.size()) != static_cast<ssize_t>(m_bytes.size()))
            ADD_FAILURE() << "cannot write " << m_path;
        if (fd >= 0)
            close(fd);
    }
    ~PlayFile() { unlink(m_path.c_str()); }
    const std::string& path() const { return m_path; }
    const std::string& bytes() const { return m_bytes; }

private:
    std::string m_path, m_bytes;
};

struct PlayCase {
    const char* name;
    std::vector<std::string> options;
    int rounds;  // how many times over the file is expected (at least)
};

class DemoDevicePlay : public testing::TestWithParam<PlayCase> {};

// The bytes arrive exactly as the file holds them (the rate itself is measured by bench_play).
TEST_P(DemoDevicePlay, SendsTheFileExactly) {
    const PlayCase& c = GetParam();
    // Declared before the device and so destroyed after it: the file stays until the program
    // playing it has stopped.
    PlayFile file;
    std::vector<std::string> args{"--play", file.path()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    DemoDevice device(args);
    ASSERT_TRUE(device.connect());
    std::string want;
    for (int round = 0; round < c.rounds; ++round)
        want += file.bytes();
    std::string got =
        device.receiveUntil([&](const std::string& bytes) { return bytes.size() >= want.size(); });
    // A device that loops may have sent the beginning of the next round too.
    if (c.rounds > 1 && got.size() > want.size()) {
        // The surplus must be the beginning of the file again; it is then cut off so that the
        // whole rounds can be compared.
        EXPECT_EQ(got.substr(want.size()), file.bytes().substr(0, got.size() - want.size()));
        got.resize(want.size());
    }
    // For a single round nothing has been cut off, so a byte too many after the end of the file
    // fails here.
    EXPECT_EQ(got, want);
}

// The cases use both ways to write an option with a value, "--rate" "200000" and "--rate=400000".
INSTANTIATE_TEST_SUITE_P(
    All, DemoDevicePlay,
    testing::Values(PlayCase{"as_fast_as_taken", {}, 1},
                    PlayCase{"at_a_rate", {"--rate", "200000"}, 1},
                    PlayCase{"looping", {"--loop"}, 3},
                    PlayCase{"looping_at_a_rate", {"--loop", "--rate=400000"}, 2}),
    [](const testing::TestParamInfo<PlayCase>& row) { return std::string(row.param.name); });

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* pattern;  // in standard output for status 0, else in standard error
};

class DemoDeviceOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(DemoDeviceOptions, ExitAtOnceWithTheirText) {
    const OptionCase& c = GetParam();
    const Finished f = RunToEnd(c.args);
    EXPECT_EQ(f.status, c.status) << f.out << f.err;
    EXPECT_TRUE(std::regex_search(c.status == 0 ? f.out : f.err, std::regex(c.pattern)))
        << "stdout: " << f.out << "\nstderr: " << f.err;
}

// Wrong arguments end with status 2. A file that cannot be opened gives 1, as the arguments
// themselves were in order.
INSTANTIATE_TEST_SUITE_P(
    All, DemoDeviceOptions,
    testing::Values(
        OptionCase{"help", {"--help"}, 0, "^Usage: kestrel-demo-device"},
        OptionCase{"version", {"--version"}, 0, "^kestrel-demo-device " KESTREL_VERSION "\n$"},
        OptionCase{"rate_missing", {"--rate"}, 2, "--rate needs a number"},
        OptionCase{"rate_zero", {"--rate", "0"}, 2, "--rate needs a number"},
        OptionCase{"rate_not_a_number", {"--rate=12x"}, 2, "--rate needs a number"},
        OptionCase{"rate_too_high", {"--rate", "100000001"}, 2, "--rate needs a number"},
        OptionCase{"rate_and_quiet", {"--quiet", "--rate", "5"}, 2, "--quiet excludes"},
        OptionCase{"play_and_quiet", {"--play", "/dev/null", "--quiet"}, 2, "--quiet excludes"},
        OptionCase{"play_without_file", {"--play"}, 2, "--play needs the name of a file"},
        OptionCase{"loop_without_play", {"--loop"}, 2, "--loop needs --play"},
        OptionCase{"play_missing_file",
                   {"--play=/nonexistent/capture.bin"},
                   1,
                   "cannot open /nonexistent/capture.bin: No such file"},
        OptionCase{"unknown", {"--baud"}, 2, "unknown argument '--baud'"}),
    [](const testing::TestParamInfo<OptionCase>& row) { return std::string(row.param.name); });

}  // namespace
