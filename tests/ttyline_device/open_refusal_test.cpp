// SPDX-License-Identifier: MIT
// Why a port is refused: every failed open leaves its reason in errno; an exclusive mark that a
// killed program left on a terminal no one else has open is taken over; a full lock directory
// is skipped like an unwritable one.
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "device_fixture.h"
#include "rfc2217_server.h"

namespace {

using device_test::ChildHolder;
using device_test::LineDcb;
using device_test::PtyPortTest;
using device_test::ScopedEnv;
using device_test::TempDir;
using device_test::WriteFile;
using ttyline::OpenDevice;

class RefusalTest : public PtyPortTest {
protected:
    void TearDown() override { IO_Offline(1); }

    // The open's result and the errno it left.
    static std::pair<int32_t, int> Online(int32_t port, const DCB& dcb = LineDcb(9600)) {
        errno = 0;
        const int32_t result = IO_OnlineDCB(port, &dcb, 10000, 10000);
        return {result, errno};
    }
};

// Runs `body` in a forked child and returns its exit status (-1 when it did not exit).
int InChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST_F(RefusalTest, EachRefusedOpenLeavesItsReasonInErrno) {
    TempDir files;
    WriteFile(files.file("plain"), "not a terminal");
    ChildHolder holder([] { return true; });
    struct Case {
        const char* name;
        std::optional<std::string> mapping;  // for COM43; nullopt: none
        DCB dcb;
        std::function<void()> before;
        int expected;
    };
    const std::string lockFile = m_locks.file(ttyline::LockFileName(m_pty.slavePath()));
    const Case cases[] = {
        {"no mapping", std::nullopt, LineDcb(9600), {}, ENOENT},
        {"no such device", "/nonexistent/ttyUSB7", LineDcb(9600), {}, ENOENT},
        {"no terminal", files.file("plain"), LineDcb(9600), {}, ENOTTY},
        {"held: a live process's lock file", m_pty.slavePath(), LineDcb(9600),
         [&] {
             char text[16];
             std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(holder.pid()));
             WriteFile(lockFile, text);
         },
         EBUSY},
        {"settings refused",
         m_pty.slavePath(),
         LineDcb(9600, IO_FLOW_NONE, NOPARITY, 4),
         {},
         EINVAL},
        {"network port not listening", "rfc2217://127.0.0.1:1", LineDcb(9600), {}, ECONNREFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv map("TTYLINE_COM43", c.mapping);
        if (c.before)
            c.before();
        EXPECT_EQ(Online(43, c.dcb), std::make_pair(0, c.expected));
        // The other two opens say the same.
        errno = 0;
        EXPECT_EQ(IO_ReOnlineDCB(), 0);
        EXPECT_EQ(errno, c.expected);
        errno = 0;
        EXPECT_EQ(IO_Online(43, c.dcb.BaudRate, IO_FLOW_NONE, NOPARITY, c.dcb.ByteSize, ONESTOPBIT,
                            10000, 10000),
                  0);
        EXPECT_EQ(errno, c.expected);
        std::filesystem::remove(lockFile);
    }
    // A successful open leaves errno as it was.
    const DCB line = LineDcb(9600);
    errno = EDOM;
    ASSERT_EQ(IO_OnlineDCB(kPort, &line, 10000, 10000), 1);
    EXPECT_EQ(errno, EDOM);
}

TEST_F(RefusalTest, PermissionDeniedIsEacces) {
    ASSERT_EQ(chmod(m_pty.slavePath().c_str(), 0600), 0);
    // Root opens any device: the open is tried as a user without rights to it.
    const int err = InChild([] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return 99;
        if (geteuid() != 0)
            chmod(std::getenv("TTYLINE_COM42"), 0);
        const DCB dcb = LineDcb(9600);
        errno = 0;
        return IO_OnlineDCB(42, &dcb, 10000, 10000) == 0 ? errno : 0;
    });
    EXPECT_EQ(err, EACCES);
}

// A program killed while the other side of its terminal stays open (a simulator on a
// pseudo-terminal's master) leaves the exclusive mark. No lock file or flock holder is left,
// and no other process has the terminal open: the mark is stale. A privileged user's open
// clears and takes it; for others the kernel refuses the open itself, with EBUSY.
TEST_F(RefusalTest, AMarkLeftByAKilledProgramIsTakenOverWhenNoOneElseHasTheTerminal) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto device = OpenDevice(kPort);
        const char ok = device ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char ok = 'n';
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 'y');
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    errno = 0;
    auto device = OpenDevice(kPort);
    if (geteuid() != 0) {
        EXPECT_FALSE(device);
        EXPECT_EQ(errno, EBUSY);
        return;
    }
    ASSERT_TRUE(device) << std::strerror(errno);
    EXPECT_EQ(device_test::ReadFile(LockFilePath()), [] {
        char text[16];
        std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
        return std::string(text);
    }());
    device.reset();
    // Given up at close like any mark of our own.
    const int fd = open(m_pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    int exclusive = 1;
    EXPECT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    close(fd);
}

TEST_F(RefusalTest, AMarkIsKeptWhileAnotherProcessHasTheTerminalOpen) {
    const std::string slave = m_pty.slavePath();
    ChildHolder child([&] {
        const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        return fd >= 0 && ioctl(fd, TIOCEXCL) == 0;
    });
    errno = 0;
    EXPECT_FALSE(OpenDevice(kPort));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(Online(kPort), std::make_pair(0, EBUSY));
    // Not ours to clear: a privileged probe still finds it.
    if (geteuid() == 0) {
        const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        int exclusive = 0;
        EXPECT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 1);
        close(fd);
    }
}

// A lock directory without space or without inodes is skipped: the port opens without a lock
// file, and the flock and the exclusive mark still keep it to one open. Shown on a small tmpfs
// mounted in a mount namespace of a child's own; where that is not allowed, the test is
// skipped.
TEST_F(RefusalTest, AFullLockDirectoryIsSkippedAndTheOtherLocksHold) {
    constexpr int kSkip = 77;
    struct Case {
        const char* name;
        const char* options;
        bool fill;  // a file takes all the space there is
    };
    const Case cases[] = {{"no inodes", "nr_inodes=1,size=64k", false},
                          {"no space", "nr_inodes=64,size=4k", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir mountPoint;
        const int status = InChild([&] {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("ttyline-full", mountPoint.path().c_str(), "tmpfs", 0, c.options) != 0)
                return kSkip;
            if (c.fill) {
                const int fill = open(mountPoint.file("fill").c_str(), O_WRONLY | O_CREAT, 0644);
                char block[4096] = {};
                while (write(fill, block, sizeof block) > 0) {
                }
                close(fill);
            }
            setenv("TTYLINE_LOCK_DIR", mountPoint.path().c_str(), 1);
            auto device = OpenDevice(kPort);
            if (!device)
                return 1;
            if (std::filesystem::exists(mountPoint.file(ttyline::LockFileName(m_pty.slavePath()))))
                return 2;
            errno = 0;
            if (OpenDevice(kPort) || errno != EBUSY)
                return 3;
            return 0;
        });
        if (status == kSkip)
            GTEST_SKIP() << "no mount namespace to be had";
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
