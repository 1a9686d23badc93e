// SPDX-License-Identifier: MIT
// Opening: every way an open can fail leaves no descriptor and no lock behind; a port held by
// another program never opens; every lock is given up at close.
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "device_fixture.h"

namespace {

using device_test::ChildHolder;
using device_test::LineDcb;
using device_test::PtyPortTest;
using device_test::ReadFile;
using device_test::ScopedEnv;
using device_test::TempDir;
using device_test::WriteFile;
using testing_support::openDescriptorCount;
using ttyline::OpenDevice;

std::string LockText(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(pid));
    return text;
}

// A lock file's text in the formats that other programs write.
enum class Format { ZeroPadded, Unpadded, NoLineFeed, WithName };
std::string LockTextAs(Format format, pid_t pid) {
    char text[64];
    const long p = static_cast<long>(pid);
    switch (format) {
        case Format::ZeroPadded:
            std::snprintf(text, sizeof text, "%010ld\n", p);
            break;
        case Format::Unpadded:
            std::snprintf(text, sizeof text, "%ld\n", p);
            break;
        case Format::NoLineFeed:
            std::snprintf(text, sizeof text, "%ld", p);
            break;
        case Format::WithName:
            std::snprintf(text, sizeof text, "%10ld minicom someone\n", p);
            break;
    }
    return text;
}

// The old binary format: the PID as a 4-byte integer of the machine's own byte order.
std::string BinaryLock(int32_t pid) {
    std::string bytes(sizeof pid, '\0');
    std::memcpy(bytes.data(), &pid, sizeof pid);
    return bytes;
}

// What another program finds on the terminal: whether it can open it, take the flock, and
// whether the exclusive mark is set. The descriptor is closed again.
struct Probe {
    bool opened = false;
    int openErrno = 0;
    bool flockFree = false;
    bool markRead = false;
    bool exclusive = false;
};

Probe ProbeTerminal(const std::string& path) {
    Probe probe;
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        probe.openErrno = errno;
        return probe;
    }
    probe.opened = true;
    probe.flockFree = flock(fd, LOCK_EX | LOCK_NB) == 0;
    int exclusive = 0;
    probe.markRead = ioctl(fd, TIOCGEXCL, &exclusive) == 0;
    probe.exclusive = exclusive != 0;
    close(fd);
    return probe;
}

class OpenTest : public PtyPortTest {
protected:
    void SetUp() override { m_fdsBefore = openDescriptorCount(); }

    // Nothing of a failed or closed open may stay: no descriptor, no lock file.
    void ExpectNothingLeft() {
        EXPECT_EQ(openDescriptorCount(), m_fdsBefore);
        EXPECT_TRUE(m_locks.empty());
    }

    int m_fdsBefore = 0;
};

TEST_F(OpenTest, OpensAndLocksThreeWaysThenReleasesAll) {
    {
        auto device = OpenDevice(kPort);
        ASSERT_TRUE(device);
        EXPECT_EQ(ReadFile(LockFilePath()), LockText(getpid()));
        // The flock and the exclusive mark are the terminal's, seen from any descriptor. Only
        // a privileged probe gets past the mark; for others the open's EBUSY shows it.
        const Probe held = ProbeTerminal(m_pty.slavePath());
        if (!held.opened) {
            EXPECT_EQ(held.openErrno, EBUSY);
        } else {
            EXPECT_FALSE(held.flockFree);
            ASSERT_TRUE(held.markRead);
            EXPECT_TRUE(held.exclusive);
        }
        // The same process cannot have the port twice either.
        EXPECT_FALSE(OpenDevice(kPort));
    }
    ExpectNothingLeft();
    const Probe freed = ProbeTerminal(m_pty.slavePath());
    ASSERT_TRUE(freed.opened);
    EXPECT_TRUE(freed.flockFree);
    ASSERT_TRUE(freed.markRead);
    EXPECT_FALSE(freed.exclusive);
    // Opened again at once: nothing of the first open is in the way.
    EXPECT_TRUE(OpenDevice(kPort));
}

TEST_F(OpenTest, PathsThatAreNoTerminalFail) {
    TempDir files;
    WriteFile(files.file("plain"), "not a terminal");
    for (const std::string& path : {std::string("/nonexistent/ttyUSB7"), std::string("/dev/null"),
                                    files.file("plain"), files.path()}) {
        ScopedEnv map("TTYLINE_COM43", path);
        EXPECT_FALSE(OpenDevice(43)) << path;
        ExpectNothingLeft();
    }
    EXPECT_FALSE(OpenDevice(0));
    ScopedEnv unmapped("TTYLINE_COM200", std::nullopt);
    EXPECT_FALSE(OpenDevice(200));
    ExpectNothingLeft();
}

TEST_F(OpenTest, HeldByAnotherProcessFails) {
    const std::string slave = m_pty.slavePath();
    const int fdsAtStart = m_fdsBefore;
    // Each child holder keeps one pipe descriptor of its own.
    m_fdsBefore = fdsAtStart + 1;
    {
        SCOPED_TRACE("flock held by a child");
        ChildHolder child([&] {
            int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
            return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        });
        EXPECT_FALSE(OpenDevice(kPort));
        ExpectNothingLeft();
    }
    {
        SCOPED_TRACE("exclusive mark set by a child");
        int fd = -1;
        ChildHolder child(
            [&] {
                fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
                return fd >= 0 && ioctl(fd, TIOCEXCL) == 0;
            },
            [&] { ioctl(fd, TIOCNXCL); });
        EXPECT_FALSE(OpenDevice(kPort));
        ExpectNothingLeft();
    }
    {
        SCOPED_TRACE("lock file of a live child");
        ChildHolder child([] { return true; });
        WriteFile(LockFilePath(), LockText(child.pid()));
        EXPECT_FALSE(OpenDevice(kPort));
        EXPECT_EQ(openDescriptorCount(), m_fdsBefore);
        EXPECT_EQ(ReadFile(LockFilePath()), LockText(child.pid()));  // not ours to remove
        std::remove(LockFilePath().c_str());
    }
    m_fdsBefore = fdsAtStart;
    EXPECT_TRUE(OpenDevice(kPort));
    ExpectNothingLeft();
}

// Lock files of other programs.
// A dead process's file in every format read: HDB's ten characters, zero-padded, unpadded,
// without a line feed, with a program's name after the PID, the binary 4-byte integer; and one
// left by an earlier process that had our PID.
TEST_F(OpenTest, StaleLockFilesAreRemoved) {
    for (const std::string& stale :
         {LockText(device_test::DeadPid()), LockTextAs(Format::ZeroPadded, device_test::DeadPid()),
          LockTextAs(Format::Unpadded, device_test::DeadPid()),
          LockTextAs(Format::NoLineFeed, device_test::DeadPid()),
          LockTextAs(Format::WithName, device_test::DeadPid()), BinaryLock(device_test::DeadPid()),
          LockText(getpid()), BinaryLock(getpid())}) {
        WriteFile(LockFilePath(), stale);
        {
            auto device = OpenDevice(kPort);
            EXPECT_TRUE(device) << testing::PrintToString(stale);
            EXPECT_EQ(ReadFile(LockFilePath()), LockText(getpid()));
        }
        ExpectNothingLeft();
    }
}

// A live process's file, in either format, is never removed, and the port is refused.
TEST_F(OpenTest, ALiveProcesssLockFileInEitherFormatRefusesThePort) {
    m_fdsBefore += 1;  // the child holder's pipe
    ChildHolder child([] { return true; });
    for (const std::string& live :
         {LockText(child.pid()), LockTextAs(Format::Unpadded, child.pid()),
          LockTextAs(Format::WithName, child.pid()), BinaryLock(child.pid()),
          // Not ours to signal is alive too: init, as a binary integer and as text.
          BinaryLock(1), LockText(1)}) {
        WriteFile(LockFilePath(), live);
        EXPECT_FALSE(OpenDevice(kPort)) << testing::PrintToString(live);
        EXPECT_EQ(ReadFile(LockFilePath()), live);
        EXPECT_EQ(openDescriptorCount(), m_fdsBefore);
    }
    std::remove(LockFilePath().c_str());
    child.Release();
    m_fdsBefore -= 1;
    ExpectNothingLeft();
}

// A lock file that cannot be read, or names no PID, proves nothing about its holder: it is
// left alone, exactly as it was, and the port is refused.
TEST_F(OpenTest, AnUnreadableLockFileIsLeftAloneAndThePortRefused) {
    const std::string path = LockFilePath();
    const std::string staleBeside = m_locks.file("stale-target");
    WriteFile(staleBeside, LockText(device_test::DeadPid()));
    struct Case {
        const char* what;
        std::function<void()> make;
        std::function<bool()> unchanged;
    };
    auto contents = [&](std::string text) {
        return Case{"", [=] { WriteFile(path, text); }, [=] { return ReadFile(path) == text; }};
    };
    std::vector<Case> cases;
    for (const std::string& text :
         {std::string(), std::string("garbage\n"), std::string("0\n"), std::string("-42\n"),
          std::string("123abc\n"), std::string("99999999999\n"), BinaryLock(0), BinaryLock(-7),
          std::string("\x01\x02\x03", 3)}) {
        cases.push_back(contents(text));
        cases.back().what = "contents";
    }
    cases.push_back({"a directory", [&] { mkdir(path.c_str(), 0755); },
                     [&] { return std::filesystem::is_directory(path); }});
    cases.push_back({"a symbolic link to a stale file",
                     [&] { ASSERT_EQ(symlink(staleBeside.c_str(), path.c_str()), 0); },
                     [&] { return std::filesystem::is_symlink(path); }});
    cases.push_back({"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); },
                     [&] { return std::filesystem::is_fifo(path); }});
    if (geteuid() != 0) {
        // Root reads any file, so the case only exists for others.
        cases.push_back({"a file not readable to us",
                         [&] {
                             WriteFile(path, LockText(device_test::DeadPid()));
                             chmod(path.c_str(), 0);
                         },
                         [&] { return std::filesystem::exists(path); }});
    }
    for (const Case& c : cases) {
        c.make();
        EXPECT_FALSE(OpenDevice(kPort)) << c.what << " " << testing::PrintToString(ReadFile(path));
        EXPECT_TRUE(c.unchanged()) << c.what;
        EXPECT_EQ(openDescriptorCount(), m_fdsBefore);
        std::filesystem::remove(path);
    }
    std::filesystem::remove(staleBeside);
    ExpectNothingLeft();
}

// Four bytes that read both as ASCII digits and as a binary integer: both PIDs are kept, and
// the file counts as stale only when both processes are gone.
TEST_F(OpenTest, AFourByteLockFileMeansBothFormats) {
    const std::string path = LockFilePath();
    WriteFile(path, std::string("210\0", 4));
    const ttyline::LockFileHolder holder = ttyline::ReadLockFile(path);
    ASSERT_EQ(holder.state, ttyline::LockFileHolder::State::Named);
    ASSERT_EQ(holder.count, 2);
    EXPECT_EQ(holder.pids[0], 210);
    int32_t binary = 0;
    std::memcpy(&binary, "210\0", 4);
    EXPECT_EQ(holder.pids[1], binary);
    EXPECT_EQ(ttyline::LockFileOwner(path), 0);  // which of the two is not known
    // "123\n" is four bytes too, but as an integer beyond any PID that a process can have.
    WriteFile(path, "123\n");
    EXPECT_EQ(ttyline::LockFileOwner(path), 123);
    WriteFile(path, BinaryLock(4321));
    EXPECT_EQ(ttyline::LockFileOwner(path), 4321);
    std::filesystem::remove(path);
}

TEST_F(OpenTest, UnusableLockDirectoryIsSkipped) {
    for (const char* dir : {"/nonexistent-lock-dir", "/proc"}) {
        ScopedEnv locks("TTYLINE_LOCK_DIR", dir);
        auto device = OpenDevice(kPort);
        EXPECT_TRUE(device) << dir;
        // The other two locks still hold.
        EXPECT_FALSE(OpenDevice(kPort)) << dir;
    }
    ExpectNothingLeft();
}

TEST_F(OpenTest, RefusedSettingsLeaveNothingOnceClosed) {
    const DCB refused[] = {LineDcb(9600, IO_FLOW_NONE, NOPARITY, 4),
                           LineDcb(9600, IO_FLOW_NONE, NOPARITY, 8, ONE5STOPBITS), LineDcb(0), [] {
                               DCB d = LineDcb(9600, IO_FLOW_SOFTWARE);
                               d.XoffChar = d.XonChar;
                               return d;
                           }()};
    for (const DCB& dcb : refused) {
        auto device = OpenDevice(kPort);
        ASSERT_TRUE(device);
        EXPECT_TRUE(device->Setup(10000, 10000));
        EXPECT_FALSE(device->SetState(dcb));
        device.reset();
        ExpectNothingLeft();
    }
}

TEST(DeviceOpener, SeamReplacesAndRestoresThePosixOpen) {
    int asked = -1;
    ttyline::SetDeviceOpener([&](uint8_t port) -> std::unique_ptr<ttyline::Device> {
        asked = port;
        return nullptr;
    });
    EXPECT_FALSE(OpenDevice(7));
    EXPECT_EQ(asked, 7);
    ttyline::SetDeviceOpener({});
    testing_support::PtyPair pty;
    pty.mapAsPort(7);
    TempDir locks;
    ScopedEnv lockEnv("TTYLINE_LOCK_DIR", locks.path());
    EXPECT_TRUE(OpenDevice(7));
    EXPECT_EQ(asked, 7);
}

}  // namespace
