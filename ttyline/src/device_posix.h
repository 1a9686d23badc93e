// SPDX-License-Identifier: MIT
// The POSIX device: a terminal descriptor, its three locks and the read-ahead buffer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device.h"
#include "engine_thread.h"
#include "port_lock.h"
#include "short_lock.h"

namespace ttyline {

class PosixDevice final : public Device {
public:
    // Opens the terminal at `path`, locked three ways; null on failure with nothing left behind.
    static std::unique_ptr<PosixDevice> Open(const std::string& path);
    ~PosixDevice() override;

    PosixDevice(const PosixDevice&) = delete;
    PosixDevice& operator=(const PosixDevice&) = delete;

    bool Setup(uint32_t inQueue, uint32_t outQueue) override;
    bool SetState(const DCB& dcb) override;
    bool ClearError(uint32_t* errors, COMSTAT* stat) override;
    bool ClearErrorAwaiting(uint32_t* errors, COMSTAT* stat, uint32_t needed) override;
    bool ReadTimed(uint8_t* buf, uint32_t n, uint32_t timeoutMs, uint32_t* moved) override;
    uint32_t ReadQueued(uint8_t* buf, uint32_t n) override;
    void WaitInput(uint32_t want, uint32_t timeoutMs) override;
    bool WriteTimed(const uint8_t* data, uint32_t n, uint32_t timeoutMs, uint32_t* moved) override;
    void InterruptRead() override;
    void InterruptWrite() override;

    // For tests and the benchmark: the descriptor (to read the settings back), the number of
    // read() calls made so far, which shows that bytes are not fetched one call at a time, the
    // number of questions put to the kernel about its queues and counters (FIONREAD, TIOCOUTQ,
    // TIOCGICOUNT), and the read-ahead buffer's size.
    int Descriptor() const { return m_fd; }
    uint64_t ReadCalls() const { return m_readCalls.load(std::memory_order_relaxed); }
    uint64_t KernelQuestions() const { return m_kernelQuestions.load(std::memory_order_relaxed); }
    size_t ReadAheadSize();

    // The read-ahead buffer's usual size. Polled mode grows it while a read waits for more
    // bytes than it holds; it comes back to this size once what it holds fits again.
    static constexpr size_t kReadAhead = 64 * 1024;

private:
    PosixDevice(int fd, PortLock lock, bool pty);

    enum class Waited { Ready, TimedOut, HungUp, Interrupted };
    // Waits for input until the deadline, or until InterruptRead.
    Waited PollInput(std::chrono::steady_clock::time_point deadline);
    // A line that has gone waits out its time-out asleep, unless InterruptRead comes first.
    void SleepUntil(std::chrono::steady_clock::time_point deadline);
    void TakeInterrupt();

    enum class Fill { Bytes, Empty, Gone };
    uint32_t TakeLocked(uint8_t* buf, uint32_t n);
    Fill RefillLocked();
    Fill PullLocked(size_t want);
    bool GrowLocked(size_t want);
    void ShrinkLocked();
    bool AskInQueueLocked(int* queued);
    void NoteKernelQueueLocked(bool filled);
    void MarkGone() { m_gone.store(true, std::memory_order_relaxed); }
    bool IsGone() const { return m_gone.load(std::memory_order_relaxed); }

    const int m_fd;
    // An eventfd that InterruptRead makes readable; the reader's waits poll it beside m_fd.
    // -1 when none could be had: the waits then run their course.
    const int m_interruptFd;
    // The same for the writer's wait for room; -1 when none could be had.
    const int m_writeInterruptFd;
    PortLock m_lock;
    const bool m_pty;
    std::atomic<bool> m_gone{false};
    std::atomic<uint64_t> m_readCalls{0};
    std::atomic<uint64_t> m_kernelQuestions{0};

    // Guards the read-ahead buffer and the error counters' baseline. Held only around
    // non-blocking calls (read, FIONREAD, TIOCGICOUNT), never across a wait.
    ShortLock m_mutex;
    std::vector<uint8_t> m_buffer;
    size_t m_head = 0;            // next byte to hand out
    size_t m_tail = 0;            // end of the bytes held
    uint32_t m_kernelQueued = 0;  // what the kernel held when last asked or refilled from
    // A byte has been taken from the buffer since the last ClearError. While none has, a
    // ClearError asks the kernel again, so that a caller polling cbInQue sees bytes arrive;
    // the terminal, which asks once after every byte it takes, is answered from the count
    // noted, without a system call.
    bool m_takenSinceAsked = false;
    bool m_haveCounters = true;
    // The counters were asked for since the last bytes came from the kernel: line errors come
    // with received bytes, so while the terminal takes bytes out of the buffer one at a time
    // they cannot have moved, and asking once per byte would cost a system call per byte.
    bool m_countersFresh = false;
    struct Counters {
        int frame = 0, parity = 0, overrun = 0, bufOverrun = 0, brk = 0;
    } m_counters;

    uint32_t m_inQueue = 0;
    uint32_t m_outQueue = 0;

    // Writes completed so far, and their count when the output queue was last found empty:
    // while no write has completed since, it still is, and the question is not asked again.
    std::atomic<uint64_t> m_writesDone{0};
    uint64_t m_writesWhenEmpty = UINT64_MAX;  // guarded by m_mutex
};

}  // namespace ttyline
