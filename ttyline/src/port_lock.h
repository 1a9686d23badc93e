// The three locks that keep a port to one program: other serial programs each honour a
// different one, so all three are taken.
#pragma once

#include <string>

namespace ttyline {

class PortLock {
public:
    PortLock() = default;
    PortLock(PortLock&& other) noexcept;
    PortLock& operator=(PortLock&& other) noexcept;
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;
    ~PortLock() { Release(); }

    // Locks the terminal open on `fd` (opened from `path`): flock(LOCK_EX|LOCK_NB), the UUCP
    // lock file and TIOCEXCL. False when another program holds any of them or a lock cannot
    // be taken; nothing is held then.
    static bool Acquire(int fd, const std::string& path, PortLock* out);

    // Gives up every lock while the descriptor is still open; the caller closes it after.
    void Release();

    const std::string& LockFile() const { return m_lockFile; }

private:
    int m_fd = -1;
    bool m_exclusive = false;  // TIOCEXCL set by us
    std::string m_lockFile;    // empty when the lock directory was not writable
};

// Where UUCP lock files go: $TTYLINE_LOCK_DIR when set (tests), else /run/lock, else
// /var/lock. Empty when none of them is a directory.
std::string LockDirectory();

// "LCK.." and the last component of the device's real path: /dev/pts/5 gives LCK..5.
std::string LockFileName(const std::string& devicePath);

// The PID a lock file holds, or 0 when it holds none that can be read.
long LockFileOwner(const std::string& lockFile);

}  // namespace ttyline
