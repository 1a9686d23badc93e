// SPDX-License-Identifier: MIT
#include "device_posix.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

#include "errno_outcome.h"
#include "termios_dcb.h"

namespace ttyline {

namespace {

using Clock = std::chrono::steady_clock;

// Rounded up, so a wait never turns into a string of zero-length polls.
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    return static_cast<int>(std::min<long long>((us + 999) / 1000, 0x7FFFFFFF));
}

// The kernel's pseudo-terminal slaves: Unix 98 (majors 136 to 143) and the old BSD kind (3).
bool IsPseudoTerminal(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned m = major(st.st_rdev);
    return (m >= 136 && m <= 143) || m == 3;
}

enum class Polled { Ready, TimedOut, HungUp };

// One poll for `events` until the deadline, EINTR retried with the time that is left.
Polled PollUntil(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = poll(&p, 1, MillisecondsLeft(deadline));
        if (rc > 0) {
            if (p.revents & events)
                return Polled::Ready;
            return Polled::HungUp;  // POLLHUP, POLLERR or POLLNVAL alone
        }
        if (rc == 0)
            return Polled::TimedOut;
        if (ClassifyErrno(errno) != ErrnoOutcome::Retry)
            return Polled::HungUp;
        if (MillisecondsLeft(deadline) == 0)
            return Polled::TimedOut;
    }
}

}  // namespace

std::unique_ptr<PosixDevice> PosixDevice::Open(const std::string& path) {
    int fd;
    do {
        fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && ClassifyErrno(errno) == ErrnoOutcome::Retry);
    if (fd < 0)
        return nullptr;  // ENOENT, EACCES, EBUSY (a mark the kernel lets no one else past), ...
    // Checked before locking, so a path that is no terminal leaves no lock file behind.
    PortLock lock;
    const bool terminal = isatty(fd) != 0;
    if (!terminal || !PortLock::Acquire(fd, path, &lock)) {
        const int err = terminal ? errno : ENOTTY;
        close(fd);
        errno = err;
        return nullptr;
    }
    std::unique_ptr<PosixDevice> device(new PosixDevice(fd, std::move(lock), IsPseudoTerminal(fd)));
    // The first ClearError reports the errors since the open, not since the driver loaded.
    uint32_t errors = 0;
    COMSTAT stat{};
    device->ClearError(&errors, &stat);
    return device;
}

PosixDevice::PosixDevice(int fd, PortLock lock, bool pty)
    : m_fd(fd),
      m_interruptFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      m_writeInterruptFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      m_lock(std::move(lock)),
      m_pty(pty),
      m_buffer(kReadAhead) {}

PosixDevice::~PosixDevice() {
    m_lock.Release();
    close(m_fd);
    if (m_interruptFd >= 0)
        close(m_interruptFd);
    if (m_writeInterruptFd >= 0)
        close(m_writeInterruptFd);
}

void PosixDevice::InterruptRead() {
    if (m_interruptFd < 0)
        return;
    const uint64_t one = 1;
    // A full counter (never, in practice) is still readable, which is all that counts.
    [[maybe_unused]] const ssize_t n = write(m_interruptFd, &one, sizeof one);
}

void PosixDevice::InterruptWrite() {
    if (m_writeInterruptFd < 0)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(m_writeInterruptFd, &one, sizeof one);
}

void PosixDevice::TakeInterrupt() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(m_interruptFd, &count, sizeof count);
}

PosixDevice::Waited PosixDevice::PollInput(Clock::time_point deadline) {
    for (;;) {
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_interruptFd, POLLIN, 0}};
        const int rc = poll(p, 2, MillisecondsLeft(deadline));
        if (rc > 0) {
            // Bytes that came are taken first: the read may be complete with them.
            if (p[0].revents & POLLIN)
                return Waited::Ready;
            if (p[1].revents & POLLIN) {
                TakeInterrupt();
                return Waited::Interrupted;
            }
            return Waited::HungUp;  // POLLHUP, POLLERR or POLLNVAL alone
        }
        if (rc == 0)
            return Waited::TimedOut;
        if (ClassifyErrno(errno) != ErrnoOutcome::Retry)
            return Waited::HungUp;
        if (MillisecondsLeft(deadline) == 0)
            return Waited::TimedOut;
    }
}

void PosixDevice::SleepUntil(Clock::time_point deadline) {
    if (m_interruptFd < 0) {
        std::this_thread::sleep_until(deadline);
        return;
    }
    for (;;) {
        pollfd p{m_interruptFd, POLLIN, 0};
        const int rc = poll(&p, 1, MillisecondsLeft(deadline));
        if (rc > 0) {
            TakeInterrupt();
            return;
        }
        if (rc == 0 || ClassifyErrno(errno) != ErrnoOutcome::Retry ||
            MillisecondsLeft(deadline) == 0)
            return;
    }
}

bool PosixDevice::Setup(uint32_t inQueue, uint32_t outQueue) {
    m_inQueue = inQueue;
    m_outQueue = outQueue;
    return true;
}

bool PosixDevice::SetState(const DCB& dcb) {
    if (IsGone()) {
        errno = EIO;
        return false;
    }
    errno = 0;
    if (ApplyDcb(m_fd, dcb, m_pty))
        return true;
    // A device that went meanwhile says so; anything else is a setting it refuses.
    if (ClassifyErrno(errno) != ErrnoOutcome::Gone)
        errno = EINVAL;
    return false;
}

uint32_t PosixDevice::TakeLocked(uint8_t* buf, uint32_t n) {
    const size_t count = std::min<size_t>(n, m_tail - m_head);
    if (count) {
        std::memcpy(buf, m_buffer.data() + m_head, count);
        m_takenSinceAsked = true;
    }
    m_head += count;
    return static_cast<uint32_t>(count);
}

size_t PosixDevice::ReadAheadSize() {
    std::lock_guard<ShortLock> guard(m_mutex);
    return m_buffer.size();
}

// Once the buffer is empty, one read takes whatever the kernel holds.
PosixDevice::Fill PosixDevice::RefillLocked() {
    if (m_head < m_tail)
        return Fill::Bytes;
    m_head = m_tail = 0;
    // A buffer that polled mode grew goes back to its usual size once it is empty.
    if (m_buffer.size() > kReadAhead)
        ShrinkLocked();
    if (IsGone())
        return Fill::Gone;
    for (;;) {
        m_readCalls.fetch_add(1, std::memory_order_relaxed);
        const ssize_t n = read(m_fd, m_buffer.data(), m_buffer.size());
        if (n > 0) {
            m_tail = static_cast<size_t>(n);
            m_countersFresh = false;
            NoteKernelQueueLocked(m_tail == m_buffer.size());
            return Fill::Bytes;
        }
        if (n < 0) {
            const ErrnoOutcome outcome = ClassifyErrno(errno);
            if (outcome == ErrnoOutcome::Retry)
                continue;
            if (outcome == ErrnoOutcome::WouldBlock) {
                m_kernelQueued = 0;
                return Fill::Empty;
            }
        }
        // End of file is a hang-up; any other failure would only repeat. Either way the
        // device counts as gone, and the reads that follow wait out their time-outs.
        MarkGone();
        return Fill::Gone;
    }
}

// What the kernel still held just after a refill: only our own reads take bytes from its
// queue, so until the next refill this is a lower bound of what it holds. A read that did not
// fill the room it was given took all there was, and the kernel is not asked.
void PosixDevice::NoteKernelQueueLocked(bool filled) {
    int queued = 0;
    m_kernelQueued = filled && AskInQueueLocked(&queued) ? static_cast<uint32_t>(queued) : 0;
}

// FIONREAD: what the kernel holds, never below 0. False with errno set when it fails.
bool PosixDevice::AskInQueueLocked(int* queued) {
    m_kernelQuestions.fetch_add(1, std::memory_order_relaxed);
    if (ioctl(m_fd, FIONREAD, queued) != 0)
        return false;
    *queued = std::max(*queued, 0);
    return true;
}

// Room for more bytes while the buffer is full and holds fewer than `want`: twice the size,
// or `want` if that is less. False when the memory cannot be had (the buffer is as it was).
bool PosixDevice::GrowLocked(size_t want) {
    const size_t size = m_buffer.size();
    if (m_head != 0 || m_tail < size || size >= want)
        return false;
    try {
        m_buffer.resize(std::min(size * 2, want));
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

// A buffer grown past its usual size goes back to it once what it holds fits there.
void PosixDevice::ShrinkLocked() {
    const size_t held = m_tail - m_head;
    if (m_buffer.size() <= kReadAhead || held > kReadAhead)
        return;
    try {
        std::vector<uint8_t> smaller(kReadAhead);
        if (held)
            std::memcpy(smaller.data(), m_buffer.data() + m_head, held);
        m_buffer.swap(smaller);
    } catch (const std::bad_alloc&) {
        return;  // keeps the larger one
    }
    m_head = 0;
    m_tail = held;
}

// Adds whatever the kernel holds behind the bytes already read ahead, so a polled read of
// more bytes than the kernel's queue holds sees them arrive: the kernel's queue frees room as
// its bytes move here, and the buffer grows while it is full and holds fewer than `want`.
PosixDevice::Fill PosixDevice::PullLocked(size_t want) {
    if (m_head == m_tail)
        return RefillLocked();
    if (m_head > 0) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_head, m_tail - m_head);
        m_tail -= m_head;
        m_head = 0;
    }
    if (IsGone() || (m_tail == m_buffer.size() && !GrowLocked(want)))
        return Fill::Empty;
    for (;;) {
        m_readCalls.fetch_add(1, std::memory_order_relaxed);
        const ssize_t n = read(m_fd, m_buffer.data() + m_tail, m_buffer.size() - m_tail);
        if (n > 0) {
            m_tail += static_cast<size_t>(n);
            m_countersFresh = false;
            NoteKernelQueueLocked(m_tail == m_buffer.size());
            return Fill::Bytes;
        }
        const ErrnoOutcome outcome = n < 0 ? ClassifyErrno(errno) : ErrnoOutcome::Gone;
        if (outcome == ErrnoOutcome::Retry)
            continue;
        if (outcome == ErrnoOutcome::WouldBlock)
            m_kernelQueued = 0;
        // A hang-up or any failure shows at the next refill, once the held bytes are taken.
        return Fill::Empty;
    }
}

bool PosixDevice::ReadTimed(uint8_t* buf, uint32_t n, uint32_t timeoutMs, uint32_t* moved) {
    *moved = 0;
    if (n == 0)
        return true;
    uint32_t got = 0;
    bool kernelWasEmpty = false;
    {
        // The common case, a byte out of a burst already read ahead: no system call at all.
        std::lock_guard<ShortLock> guard(m_mutex);
        got = TakeLocked(buf, n);
        kernelWasEmpty = m_head == m_tail && m_kernelQueued == 0;
    }
    if (got == n) {
        *moved = got;
        return true;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool hungUp = false;
    // The end of a burst: the last refill left nothing in the kernel, so a read now would
    // most likely only say so. Waiting first costs no more when bytes have come meanwhile.
    if (kernelWasEmpty && !IsGone()) {
        const Waited waited = PollInput(deadline);
        if (waited == Waited::Interrupted) {
            *moved = got;
            return true;
        }
        hungUp = waited == Waited::HungUp;
    }
    for (;;) {
        Fill fill;
        {
            std::lock_guard<ShortLock> guard(m_mutex);
            fill = RefillLocked();
            got += TakeLocked(buf + got, n - got);
        }
        if (got == n)
            break;
        // A hang-up that leaves nothing to read: the device has gone.
        if (fill == Fill::Empty && hungUp) {
            MarkGone();
            fill = Fill::Gone;
        }
        if (fill == Fill::Gone) {
            SleepUntil(deadline);
            break;
        }
        if (MillisecondsLeft(deadline) == 0)
            break;
        const Waited waited = PollInput(deadline);
        if (waited == Waited::Interrupted)
            break;
        hungUp = waited == Waited::HungUp;
        // After a time-out, one last look at what came, then the deadline ends the read.
    }
    *moved = got;
    return true;
}

uint32_t PosixDevice::ReadQueued(uint8_t* buf, uint32_t n) {
    std::lock_guard<ShortLock> guard(m_mutex);
    uint32_t got = TakeLocked(buf, n);
    // The buffer is empty whenever more is wanted: each refill takes what the kernel holds.
    while (got < n && RefillLocked() == Fill::Bytes)
        got += TakeLocked(buf + got, n - got);
    ShrinkLocked();
    return got;
}

void PosixDevice::WaitInput(uint32_t want, uint32_t timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    {
        // Polled mode comes here when fewer bytes are queued than it wants. Bytes the kernel
        // was last found holding, or that came behind the buffer, are taken at once; only
        // when none came is there a wait.
        std::lock_guard<ShortLock> guard(m_mutex);
        if ((m_head < m_tail || m_kernelQueued > 0) && PullLocked(want) == Fill::Bytes)
            return;
    }
    if (!IsGone()) {
        const Waited waited = PollInput(deadline);
        if (waited == Waited::Interrupted)
            return;
        std::lock_guard<ShortLock> guard(m_mutex);
        const Fill fill = PullLocked(want);
        if (waited != Waited::HungUp || fill == Fill::Bytes)
            return;
        // Hung up with nothing more to read: an empty line has gone, and bytes still held
        // wait for a read that wants no more than they are. Either way no more will come, and
        // the time-out is waited out asleep.
        if (m_head == m_tail)
            MarkGone();
    }
    SleepUntil(deadline);
}

bool PosixDevice::WriteTimed(const uint8_t* data, uint32_t n, uint32_t timeoutMs, uint32_t* moved) {
    *moved = 0;
    if (n == 0 || IsGone())
        return true;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint32_t done = 0;
    while (done < n) {
        const ssize_t w = write(m_fd, data + done, n - done);
        if (w > 0) {
            // Counted once the bytes are in the kernel's queue (see ClearError).
            m_writesDone.fetch_add(1, std::memory_order_release);
            done += static_cast<uint32_t>(w);
            continue;
        }
        const ErrnoOutcome outcome = w < 0 ? ClassifyErrno(errno) : ErrnoOutcome::WouldBlock;
        if (outcome == ErrnoOutcome::Retry)
            continue;
        // Output held off (XOFF, CTS, a full queue) waits here, asleep in poll, until there is
        // room, the time is up or the line is being closed.
        if (outcome != ErrnoOutcome::WouldBlock || MillisecondsLeft(deadline) == 0)
            break;
        if (m_writeInterruptFd < 0) {
            if (PollUntil(m_fd, POLLOUT, deadline) == Polled::HungUp)
                break;
            continue;
        }
        pollfd p[2] = {{m_fd, POLLOUT, 0}, {m_writeInterruptFd, POLLIN, 0}};
        const int rc = poll(p, 2, MillisecondsLeft(deadline));
        if (rc > 0 && (p[1].revents & POLLIN)) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = read(m_writeInterruptFd, &count, sizeof count);
            break;
        }
        if (rc > 0 && !(p[0].revents & POLLOUT))
            break;  // POLLHUP, POLLERR or POLLNVAL alone: the line has gone
    }
    *moved = done;
    return true;
}

bool PosixDevice::ClearError(uint32_t* errors, COMSTAT* stat) {
    return ClearErrorAwaiting(errors, stat, 0);
}

bool PosixDevice::ClearErrorAwaiting(uint32_t* errors, COMSTAT* stat, uint32_t needed) {
    *errors = 0;
    *stat = COMSTAT{};
    if (IsGone())
        return false;

    // The terminal asks once after every byte it takes. The kernel is asked when the
    // read-ahead buffer is empty, which also finds a hung-up terminal (an unplugged adapter, a
    // closed master: FIONREAD fails with EIO), and when no byte has been taken from the buffer
    // since the last question, so a caller that polls cbInQue sees it grow. Otherwise, a byte
    // just taken out of a burst, the kernel's count is the one noted at the last question or
    // refill (only this layer's reads lower it), and the byte costs no system call. Nor does
    // polled mode's question while the buffer holds the bytes it needs; it leaves the next
    // caller's question as it was.
    std::lock_guard<ShortLock> guard(m_mutex);
    const bool held = m_head < m_tail;
    const bool enoughHeld = needed != 0 && m_tail - m_head >= needed;
    int queued = static_cast<int>(m_kernelQueued);
    if (!enoughHeld && (!held || !m_takenSinceAsked)) {
        int asked = 0;
        if (AskInQueueLocked(&asked)) {
            queued = asked;
            m_kernelQueued = static_cast<uint32_t>(asked);
        } else if (!held) {
            if (ClassifyErrno(errno) == ErrnoOutcome::Gone)
                MarkGone();
            return false;
        }
        // A failed question with bytes still held counts the kernel's queue as noted: a line
        // that has gone shows once they are taken.
    }
    if (!enoughHeld)
        m_takenSinceAsked = false;
    // A pseudo-terminal's output queue is always empty; so is one found empty with no write
    // completed since (a write still under way when it was asked is counted when it ends).
    int outQueued = 0;
    const uint64_t writes = m_writesDone.load(std::memory_order_acquire);
    if (!m_pty && writes != m_writesWhenEmpty) {
        m_kernelQuestions.fetch_add(1, std::memory_order_relaxed);
        if (ioctl(m_fd, TIOCOUTQ, &outQueued) != 0) {
            const ErrnoOutcome outcome = ClassifyErrno(errno);
            if (outcome == ErrnoOutcome::Gone)
                MarkGone();
            if (outcome != ErrnoOutcome::Unsupported)
                return false;
            outQueued = 0;
        }
        if (outQueued == 0)
            m_writesWhenEmpty = writes;
    }
#ifdef TTYLINE_HAVE_TIOCGICOUNT
    // An empty buffer always asks: a break or an error may come without a byte to read.
    if (m_haveCounters && !(m_countersFresh && m_head < m_tail)) {
        serial_icounter_struct now{};
        m_kernelQuestions.fetch_add(1, std::memory_order_relaxed);
        if (ioctl(m_fd, TIOCGICOUNT, &now) == 0) {
            uint32_t mask = 0;
            if (now.frame != m_counters.frame)
                mask |= CE_FRAME;
            if (now.parity != m_counters.parity)
                mask |= CE_RXPARITY;
            if (now.overrun != m_counters.overrun)
                mask |= CE_OVERRUN;
            if (now.buf_overrun != m_counters.bufOverrun)
                mask |= CE_RXOVER;
            if (now.brk != m_counters.brk)
                mask |= CE_BREAK;
            m_counters = {now.frame, now.parity, now.overrun, now.buf_overrun, now.brk};
            m_countersFresh = true;
            *errors = mask;
        } else {
            const ErrnoOutcome outcome = ClassifyErrno(errno);
            if (outcome == ErrnoOutcome::Gone) {
                MarkGone();
                return false;
            }
            // A pseudo-terminal or a driver without counters reports no line errors.
            if (outcome == ErrnoOutcome::Unsupported)
                m_haveCounters = false;
        }
    }
#endif
    stat->cbInQue =
        static_cast<uint32_t>(std::max(queued, 0)) + static_cast<uint32_t>(m_tail - m_head);
    stat->cbOutQue = static_cast<uint32_t>(std::max(outQueued, 0));
    return true;
}

}  // namespace ttyline
