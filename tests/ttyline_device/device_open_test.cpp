// Opening: every way an open can fail leaves no descriptor and no lock behind; a port held by
// another program never opens; every lock is given up at close.
#include <sys/file.h>
#include <sys/ioctl.h>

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

TEST_F(OpenTest, StaleLockFilesAreRemoved) {
    char zeroPadded[16];
    std::snprintf(zeroPadded, sizeof zeroPadded, "%010ld\n",
                  static_cast<long>(device_test::DeadPid()));
    // A dead process's file, one written zero-padded, one that names no process, and one left
    // by an earlier process that had our PID.
    for (const std::string& stale : {LockText(device_test::DeadPid()), std::string(zeroPadded),
                                     std::string("garbage\n"), LockText(getpid())}) {
        WriteFile(LockFilePath(), stale);
        {
            auto device = OpenDevice(kPort);
            EXPECT_TRUE(device) << stale;
            EXPECT_EQ(ReadFile(LockFilePath()), LockText(getpid()));
        }
        ExpectNothingLeft();
    }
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
