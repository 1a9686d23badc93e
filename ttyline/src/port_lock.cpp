#include "port_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "device_posix.h"

namespace ttyline {

namespace {

bool IsDirectory(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool ProcessAlive(long pid) {
    if (pid <= 0 || pid > INT_MAX)
        return false;
    // EPERM: alive, only not ours to signal.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Writes the lock file under a temporary name and links it into place, so that no other
// program ever sees it empty or half written (and takes it for stale).
enum class Created { Yes, Exists, Skip, Failed };

Created CreateLockFile(const std::string& dir, const std::string& lockFile) {
    std::string temp = dir + "/.ttyline.XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        // An unwritable or missing lock directory: the lock file is skipped, not fatal.
        const int err = errno;
        return (err == EACCES || err == EPERM || err == EROFS || err == ENOENT) ? Created::Skip
                                                                                : Created::Failed;
    }
    // The HDB UUCP format: the PID as a ten-character decimal number and a line feed.
    char text[16];
    const int len = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
    bool ok = fchmod(fd, 0644) == 0;
    ssize_t done = 0;
    while (ok && done < len) {
        ssize_t n = write(fd, text + done, static_cast<size_t>(len - done));
        if (n > 0)
            done += n;
        else if (n < 0 && ClassifyErrno(errno) == ErrnoOutcome::Retry)
            continue;
        else
            ok = false;
    }
    close(fd);
    Created result = Created::Failed;
    if (ok) {
        if (link(temp.c_str(), lockFile.c_str()) == 0)
            result = Created::Yes;
        else if (errno == EEXIST)
            result = Created::Exists;
    }
    unlink(temp.c_str());
    return result;
}

// Takes the lock file, removing stale ones of processes that have died. False when a live
// process holds it or it cannot be made; `taken` is empty when the directory was skipped.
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
        const long owner = LockFileOwner(lockFile);
        // Our own PID can only be left over from an earlier process of that number: within
        // this process the flock, taken first, would already have failed.
        if (owner != getpid() && ProcessAlive(owner))
            return false;
        if (unlink(lockFile.c_str()) != 0 && errno != ENOENT)
            return false;
    }
    return false;
}

}  // namespace

std::string LockDirectory() {
    if (const char* dir = std::getenv("TTYLINE_LOCK_DIR"); dir && *dir)
        return IsDirectory(dir) ? dir : std::string();
    for (const char* dir : {"/run/lock", "/var/lock"}) {
        if (IsDirectory(dir))
            return dir;
    }
    return {};
}

std::string LockFileName(const std::string& devicePath) {
    std::string real = devicePath;
    if (char* resolved = realpath(devicePath.c_str(), nullptr)) {
        real = resolved;
        std::free(resolved);
    }
    const auto slash = real.rfind('/');
    return "LCK.." + (slash == std::string::npos ? real : real.substr(slash + 1));
}

long LockFileOwner(const std::string& lockFile) {
    int fd = open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    char text[32] = {};
    ssize_t n;
    do {
        n = read(fd, text, sizeof text - 1);
    } while (n < 0 && ClassifyErrno(errno) == ErrnoOutcome::Retry);
    close(fd);
    if (n <= 0)
        return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);  // skips the leading blanks of the format
    return (end != text && pid > 0) ? pid : 0;
}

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

    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && ClassifyErrno(errno) == ErrnoOutcome::Retry);
    // A non-blocking lock that would block is held by another program.
    if (rc != 0 && ClassifyErrno(errno) != ErrnoOutcome::Unsupported)
        return false;

    if (!TakeLockFile(path, &lock.m_lockFile))
        return false;

    // TIOCEXCL does not stop a privileged open, so an exclusive mark that another program set
    // is honoured here too.
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive)
        return false;
    if (ioctl(fd, TIOCEXCL) == 0)
        lock.m_exclusive = true;
    else if (ClassifyErrno(errno) != ErrnoOutcome::Unsupported)
        return false;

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
