// SPDX-License-Identifier: MIT
#include "lock_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ttyline {

namespace {

bool IsDirectory(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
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

long ProcessWithDeviceOpen(unsigned long long rdev) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    const long self = static_cast<long>(getpid());
    long holder = 0;
    while (holder == 0) {
        const dirent* entry = readdir(proc);
        if (entry == nullptr)
            break;
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self)
            continue;
        const std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr)
            continue;  // gone meanwhile, or not ours to look into
        while (const dirent* link = readdir(fds)) {
            struct stat st {};
            if (link->d_name[0] != '.' && fstatat(dirfd(fds), link->d_name, &st, 0) == 0 &&
                S_ISCHR(st.st_mode) && static_cast<unsigned long long>(st.st_rdev) == rdev) {
                holder = pid;
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return holder;
}

}  // namespace ttyline
