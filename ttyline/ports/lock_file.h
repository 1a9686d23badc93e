// SPDX-License-Identifier: MIT
// UUCP lock files: where they go, what they are named and what they say about the program
// that holds a port, and which other process has a device open. Only reading here:
// port_lock.cpp takes and gives the locks up. Tools and the terminal read them too, to name
// the program that holds a port.
#pragma once

#include <string>

namespace ttyline {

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

// Another process that has the character device `rdev` open, as far as /proc shows: a
// descriptor of its own (/proc/PID/fd) that leads to the device. Its PID; 0 when none shows,
// -1 when /proc cannot be read at all. A pseudo-terminal's master is another device than its
// slave.
long ProcessWithDeviceOpen(unsigned long long rdev);

}  // namespace ttyline
