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

// What a lock file says about the program that holds the port. Two formats are read: the
// PID as ASCII decimal digits (HDB UUCP's ten characters and a line feed, with or without the
// padding, and with anything after a blank, as some programs add their name), and the PID as
// a binary 4-byte integer (the old UUCP format that some older serial programs still write).
struct LockFileHolder {
    enum class State {
        Missing,     // no such file (any more)
        Unreadable,  // it cannot be opened or read, is no regular file, or names no PID
        Named,       // it names one PID, or two (below)
    };
    State state = State::Missing;
    // A file of four bytes that read as ASCII digits can also be a binary integer: both PIDs
    // are kept, and the holder counts as gone only when both are.
    long pids[2] = {0, 0};
    int count = 0;
    // The file read, so that a stale one is removed only if it is still the same file.
    unsigned long long device = 0, inode = 0;
};
LockFileHolder ReadLockFile(const std::string& lockFile);

// The PID a lock file names, or 0 when it names none or could mean two.
long LockFileOwner(const std::string& lockFile);

}  // namespace ttyline
