// SPDX-License-Identifier: MIT
#include "errno_outcome.h"

#include <cerrno>

namespace ttyline {

// Sorts the code passed in and leaves errno untouched, so a caller can classify it again and still
// report it.
ErrnoOutcome ClassifyErrno(int err) {
    switch (err) {
        case EINTR:
            return ErrnoOutcome::Retry;
        // Linux gives both names one value, so a second case label would not compile.
        case EAGAIN:  // also EWOULDBLOCK
            return ErrnoOutcome::WouldBlock;
        case EIO:
        case ENXIO:
        case ENODEV:
        case EPIPE:
        case ESHUTDOWN:
            return ErrnoOutcome::Gone;
        case ENOTTY:
        case EINVAL:
        case EOPNOTSUPP:  // also ENOTSUP
        case ENOSYS:
            return ErrnoOutcome::Unsupported;
        case EBUSY:
            return ErrnoOutcome::Busy;
        // Zero lands here too, so ask only after a failure.
        default:
            return ErrnoOutcome::Failed;
    }
}

}  // namespace ttyline
