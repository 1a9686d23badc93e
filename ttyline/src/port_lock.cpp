// SPDX-License-Identifier: MIT
#include "port_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "errno_outcome.h"

namespace ttyline {

namespace {

// True only when the process is proven gone: the kernel knows no process of that number
// (ESRCH). A live one (also one not ours to signal, EPERM) or any other answer is not gone.
// Our own PID can only be left over from an earlier process of that number: within this
// process the flock, taken first, would already have failed.
bool ProcessGone(long pid) {
    if (pid == static_cast<long>(getpid()))
        return true;
    if (pid <= 0 || pid > INT_MAX)
        return false;
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool HolderGone(const LockFileHolder& holder) {
    if (holder.state != LockFileHolder::State::Named || holder.count == 0)
        return false;
    // A file that names our own PID in either reading was left by an earlier process of that
    // number; what its bytes say read the other way is chance ("51\0\0" is PID 12597).
    for (int i = 0; i < holder.count; ++i) {
        if (holder.pids[i] == static_cast<long>(getpid()))
            return true;
    }
    for (int i = 0; i < holder.count; ++i) {
        if (!ProcessGone(holder.pids[i]))
            return false;
    }
    return true;
}

// A lock directory that cannot take the file: not writable, missing, or full (no space or no
// inodes left). The lock file is skipped there, not fatal; flock and TIOCEXCL still apply.
bool SkipsLockFile(int err) {
    return err == EACCES || err == EPERM || err == EROFS || err == ENOENT || err == ENOSPC ||
           err == EDQUOT;
}

// Writes the lock file under a temporary name and links it into place, so that no other
// program ever sees it empty or half written (and takes it for stale). Failed leaves the
// reason in errno.
enum class Created { Yes, Exists, Skip, Failed };

Created CreateLockFile(const std::string& dir, const std::string& lockFile) {
    std::string temp = dir + "/.ttyline.XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return SkipsLockFile(errno) ? Created::Skip : Created::Failed;
    // The HDB UUCP format: the PID as a ten-character decimal number and a line feed.
    char text[16];
    const int len = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
    int err = fchmod(fd, 0644) == 0 ? 0 : errno;
    ssize_t done = 0;
    while (err == 0 && done < len) {
        ssize_t n = write(fd, text + done, static_cast<size_t>(len - done));
        if (n > 0)
            done += n;
        else if (n < 0 && ClassifyErrno(errno) == ErrnoOutcome::Retry)
            continue;
        else
            err = n < 0 ? errno : ENOSPC;
    }
    close(fd);
    Created result = Created::Failed;
    if (err == 0) {
        if (link(temp.c_str(), lockFile.c_str()) == 0)
            result = Created::Yes;
        else if (errno == EEXIST)
            result = Created::Exists;
        else
            err = errno;
    }
    if (result == Created::Failed && SkipsLockFile(err))
        result = Created::Skip;
    unlink(temp.c_str());
    errno = err;
    return result;
}

// Takes the lock file, removing stale ones of processes that have died. False when a live
// process holds it (errno EBUSY) or it cannot be made (the reason in errno); `taken` is empty
// when the directory was skipped.
bool TakeLockFile(const std::string& devicePath, std::string* taken) {
    taken->clear();
    const std::string dir = LockDirectory();
    if (dir.empty())
        return true;
    const std::string lockFile = dir + "/" + LockFileName(devicePath);
    for (int attempt = 0; attempt < 5; ++attempt) {
        switch (CreateLockFile(dir, lockFile)) {
            case Created::Yes:
                *taken = lockFile;
                return true;
            case Created::Skip:
                return true;
            case Created::Failed:
                return false;
            case Created::Exists:
                break;
        }
        // Another program's lock file is removed only when its process is proven gone. One
        // that cannot be read may be another program's that is being written, or a format not
        // known here: it is left alone, and the port refused.
        const LockFileHolder holder = ReadLockFile(lockFile);
        if (holder.state == LockFileHolder::State::Missing)
            continue;  // let go meanwhile
        errno = EBUSY;
        if (!HolderGone(holder))
            return false;
        // Still the file that was read: a program that found the same stale file may have
        // removed it and put its own in its place meanwhile.
        struct stat st {};
        if (lstat(lockFile.c_str(), &st) != 0) {
            if (errno == ENOENT)
                continue;
            return false;
        }
        if (static_cast<unsigned long long>(st.st_dev) != holder.device ||
            static_cast<unsigned long long>(st.st_ino) != holder.inode)
            continue;
        if (unlink(lockFile.c_str()) != 0 && errno != ENOENT)
            return false;
    }
    errno = EBUSY;
    return false;
}

// Whether any other process has the terminal open, as far as /proc shows. A simulator that
// holds only a pseudo-terminal's master does not count. When /proc cannot be read at all,
// every process may hold it.
bool OpenElsewhere(int fd) {
    struct stat own {};
    if (fstat(fd, &own) != 0 || !S_ISCHR(own.st_mode))
        return true;
    return ProcessWithDeviceOpen(static_cast<unsigned long long>(own.st_rdev)) != 0;
}

// A lock file that names a live holder, where the directory was skipped and none was taken.
bool LiveLockFile(const std::string& devicePath) {
    const std::string dir = LockDirectory();
    if (dir.empty())
        return false;
    const LockFileHolder holder = ReadLockFile(dir + "/" + LockFileName(devicePath));
    return holder.state != LockFileHolder::State::Missing && !HolderGone(holder);
}

}  // namespace

PortLock::PortLock(PortLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_exclusive(std::exchange(other.m_exclusive, false)),
      m_lockFile(std::move(other.m_lockFile)) {
    other.m_lockFile.clear();
}

PortLock& PortLock::operator=(PortLock&& other) noexcept {
    if (this != &other) {
        Release();
        m_fd = std::exchange(other.m_fd, -1);
        m_exclusive = std::exchange(other.m_exclusive, false);
        m_lockFile = std::move(other.m_lockFile);
        other.m_lockFile.clear();
    }
    return *this;
}

bool PortLock::Acquire(int fd, const std::string& path, PortLock* out) {
    PortLock lock;
    lock.m_fd = fd;
    // Gives up what was taken before the reason goes into errno, which the release would change.
    auto refuse = [&lock](int err) {
        lock.Release();
        errno = err;
        return false;
    };

    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && ClassifyErrno(errno) == ErrnoOutcome::Retry);
    // A non-blocking lock that would block is held by another program.
    if (rc != 0 && ClassifyErrno(errno) != ErrnoOutcome::Unsupported)
        return refuse(ClassifyErrno(errno) == ErrnoOutcome::WouldBlock ? EBUSY : errno);

    if (!TakeLockFile(path, &lock.m_lockFile))
        return refuse(errno);

    // TIOCEXCL does not stop a privileged open, so an exclusive mark that another program set
    // is honoured here too, while that program may still be there. The mark belongs to the
    // terminal and outlives a program that was killed while the other side (a simulator on a
    // pseudo-terminal's master) kept the terminal: with no other process having it open, the
    // flock ours and no live lock file naming a holder, it is stale and cleared.
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive) {
        if (OpenElsewhere(fd) || (lock.m_lockFile.empty() && LiveLockFile(path)))
            return refuse(EBUSY);
        ioctl(fd, TIOCNXCL);
    }
    if (ioctl(fd, TIOCEXCL) == 0)
        lock.m_exclusive = true;
    else if (ClassifyErrno(errno) != ErrnoOutcome::Unsupported)
        return refuse(errno);

    *out = std::move(lock);
    return true;
}

void PortLock::Release() {
    if (m_fd < 0)
        return;
    // Remove the lock file first, while the flock still keeps the port ours, and only if it
    // is still the one we wrote.
    if (!m_lockFile.empty() && LockFileOwner(m_lockFile) == getpid())
        unlink(m_lockFile.c_str());
    m_lockFile.clear();
    // The exclusive mark belongs to the terminal, not to our descriptor: it would outlive our
    // close while any other descriptor keeps the terminal open.
    if (m_exclusive)
        ioctl(m_fd, TIOCNXCL);
    m_exclusive = false;
    flock(m_fd, LOCK_UN);
    m_fd = -1;
}

}  // namespace ttyline
