// SPDX-License-Identifier: MIT
// What an errno means to the device layer. Every failed call on a terminal goes through
// ClassifyErrno, so the layer's reaction to a code is decided here and nowhere else: the POSIX
// device, the port's locks and the terminal settings all ask it (the lock file's own
// file-system calls look at their few codes where they are made).
#pragma once

namespace ttyline {

enum class ErrnoOutcome {
    Retry,        // EINTR: do it again at once
    WouldBlock,   // EAGAIN (EWOULDBLOCK): wait with poll, then do it again; from a
                  // non-blocking lock, another program holds it
    Gone,         // EIO, ENXIO, ENODEV, EPIPE, ESHUTDOWN: the device has gone for good
    Unsupported,  // ENOTTY, EINVAL, EOPNOTSUPP, ENOSYS: the driver has no such operation
    Busy,         // EBUSY: another program holds the device
    Failed,       // anything else
};
ErrnoOutcome ClassifyErrno(int err);

}  // namespace ttyline
