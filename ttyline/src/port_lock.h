// SPDX-License-Identifier: MIT
// The three locks that keep a port to one program: other serial programs each honour a
// different one, so all three are taken.
#pragma once

#include <string>

#include "lock_file.h"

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
    // lock file and TIOCEXCL. False when another program holds any of them (errno EBUSY) or a
    // lock cannot be taken (errno says why); nothing is held then. An exclusive mark that no
    // other process stands behind is stale and taken over.
    static bool Acquire(int fd, const std::string& path, PortLock* out);

    // Gives up every lock while the descriptor is still open; the caller closes it after.
    void Release();

    const std::string& LockFile() const { return m_lockFile; }

private:
    int m_fd = -1;
    bool m_exclusive = false;  // TIOCEXCL set by us
    std::string m_lockFile;    // empty when the lock directory was not writable
};

}  // namespace ttyline
