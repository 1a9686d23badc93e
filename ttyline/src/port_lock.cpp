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

#include "device_posix.h"

namespace ttyline {

namespace {

bool IsDirectory(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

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

// The ASCII format: blanks, one to ten decimal digits, then the end, or a blank, a line end
// or a zero byte followed by anything (a program's name, a user). 0 when the text is not one.
long AsciiPid(const char* text, size_t n) {
    size_t i = 0;
    while (i < n && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    const size_t first = i;
    long pid = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9' && i - first < 10)
        pid = pid * 10 + (text[i++] - '0');
    if (i == first || pid <= 0 || pid > INT_MAX)
        return 0;
    if (i < n && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                   text[i] == '\0'))
        return 0;
    return pid;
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
        // Another program's lock file is removed only when its process is proven gone. One
        // that cannot be read may be another program's that is being written, or a format not
        // known here: it is left alone, and the port refused.
        const LockFileHolder holder = ReadLockFile(lockFile);
        if (holder.state == LockFileHolder::State::Missing)
            continue;  // let go meanwhile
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

LockFileHolder ReadLockFile(const std::string& lockFile) {
    LockFileHolder holder;
    // Not following a link, and not waiting on a FIFO put in its place.
    int fd;
    do {
        fd = open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        holder.state =
            errno == ENOENT ? LockFileHolder::State::Missing : LockFileHolder::State::Unreadable;
        return holder;
    }
    holder.state = LockFileHolder::State::Unreadable;
    struct stat st {};
    char text[64];
    size_t n = 0;
    bool readable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    while (readable && n < sizeof text) {
        const ssize_t got = read(fd, text + n, sizeof text - n);
        if (got > 0)
            n += static_cast<size_t>(got);
        else if (got == 0)
            break;
        else if (errno != EINTR)
            readable = false;
    }
    close(fd);
    if (!readable)
        return holder;
    holder.device = static_cast<unsigned long long>(st.st_dev);
    holder.inode = static_cast<unsigned long long>(st.st_ino);
    if (const long pid = AsciiPid(text, n))
        holder.pids[holder.count++] = pid;
    // Four bytes are also read as a binary integer, when it is one that a process can have
    // (the kernel gives none above 4194304): "123\n" read so would be far beyond.
    constexpr int32_t kPidMaxLimit = 4194304;
    if (n == 4) {
        int32_t binary = 0;
        std::memcpy(&binary, text, sizeof binary);
        if (binary > 0 && binary <= kPidMaxLimit && (holder.count == 0 || binary != holder.pids[0]))
            holder.pids[holder.count++] = binary;
    }
    if (holder.count != 0)
        holder.state = LockFileHolder::State::Named;
    return holder;
}

long LockFileOwner(const std::string& lockFile) {
    const LockFileHolder holder = ReadLockFile(lockFile);
    return holder.state == LockFileHolder::State::Named && holder.count == 1 ? holder.pids[0] : 0;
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
