// SPDX-License-Identifier: MIT
// The reader: carries out one read request at a time into the input buffer, in completion mode
// (one timed device read) or in polled mode (asking the line's state until enough bytes are
// queued), and calls the request's callback once for every read it carries out.
#include <algorithm>
#include <chrono>
#include <thread>

#include "serial_port.h"

namespace ttyline {

namespace {

// The room a read is first given. A larger count is given more room only as its bytes arrive
// (twice as much each time the room is full), so a huge count holds no more memory than the
// bytes that came.
constexpr uint32_t kFirstRoom = 64 * 1024;

using Clock = std::chrono::steady_clock;

// How long the reader looks for the next request after a read that brought `bytes`: a
// requester handles them and asks again within microseconds when it is awake, within a wake of
// its own (some tens of microseconds) when it slept meanwhile, as a window waiting for the line
// does, and after the time it takes to render them (up to some 100 ns a byte) when there are
// many, as in a flood. At most a millisecond.
std::chrono::nanoseconds ReaderParkSpin(uint32_t bytes) {
    constexpr int64_t kBaseNs = 100000, kPerByteNs = 100, kMostNs = 1000000;
    return std::chrono::nanoseconds(std::min<int64_t>(kMostNs, kBaseNs + kPerByteNs * bytes));
}

// The bytes the last read brought (the reader's own).
uint32_t g_lastMoved = 0;

// The reader has let go of g_lock for a write request: it takes the lock back once the write
// is over. A write takes microseconds unless the line holds it off, so a short spin usually
// sees it end; past that the reader sleeps until the writer says it is done.
void StepAsideForWrite() {
    g_lock.unlock();
    auto over = [] {
        return g_port.m_nWritePending.load(std::memory_order_acquire) == 0 ||
               g_port.m_bWriterRun.load(std::memory_order_acquire) == 0;
    };
    if (!SpinFor(over))
        WaitForWriteEnd(over, [] { return false; });
    // Slow sending's count is 0 while its last byte goes out: the lock waits for that too.
    g_lock.lock();
}

// The reader is about to wait on the device for bytes. It says so first and looks for a write
// request second; a write request stores itself first and looks second, so either the request
// finds the reader waiting and rouses it, or the reader finds the request. With one waiting,
// the reader steps aside for it and the result is false: the caller looks at its time again.
bool BeginDeviceWait() {
    g_port.m_bReaderWaiting.store(1, std::memory_order_seq_cst);
    if (g_port.m_nWritePending.load(std::memory_order_seq_cst) == 0 ||
        g_port.m_bWriterRun.load(std::memory_order_seq_cst) == 0)
        return true;
    g_port.m_bReaderWaiting.store(0, std::memory_order_relaxed);
    StepAsideForWrite();
    return false;
}

void EndDeviceWait() {
    g_port.m_bReaderWaiting.store(0, std::memory_order_relaxed);
}

uint32_t MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<uint32_t>(std::clamp<int64_t>(left.count(), 0, int64_t{UINT32_MAX}));
}

// One timed read of n bytes until the deadline that gives way to writes: the device is never
// read and written at once, but a read that is only waiting for bytes lets a write request
// through and then waits on with the time it has left. False when the read cannot be started
// at all.
bool ReadGivingWay(uint8_t* buf, uint32_t n, Clock::time_point deadline, uint32_t* moved) {
    *moved = 0;
    for (bool first = true;; first = false) {
        if (!BeginDeviceWait())
            continue;
        // Asked again after a step aside: a write callback may have opened the port again.
        Device* device = g_port.ReaderComm();
        if (device == nullptr) {
            EndDeviceWait();
            SleepMs(MillisecondsUntil(deadline));
            return true;
        }
        const uint32_t leftMs = MillisecondsUntil(deadline);
        uint32_t part = 0;
        const bool started = device->ReadTimed(buf + *moved, n - *moved, leftMs, &part);
        EndDeviceWait();
        if (!started)
            return !first;
        *moved += part;
        // Otherwise the wait was cut short for a write (or by a wake left over from one).
        if (*moved == n || leftMs == 0 || Clock::now() >= deadline)
            return true;
    }
}

// ReadCompletion: the bytes are in the target; the callback runs with the request still
// counted as in progress, so the next IO_Read waits for it to return.
void ReadCompletion(uint32_t moved) {
    g_lastMoved = moved;
    g_port.m_pReadTarget->SetLength(moved);
    if (g_port.m_pfnReadCallback != nullptr)
        g_port.m_pfnReadCallback(g_port.m_dwReadUser);
    // The reader lets go of g_lock and suspends itself next.
    CEngineThread::AnnounceSuspend();
    g_port.m_nReadPending.store(0, std::memory_order_release);
}

// Polled mode: all or nothing, so fewer than n queued bytes stay queued for a later request.
void PolledRead(uint32_t n) {
    CByteString& target = *g_port.m_pReadTarget;
    const uint32_t timeout = g_port.m_dwReadTimeout;
    if (g_port.m_nIoMode.load(std::memory_order_relaxed) != IOMODE_POLLED)
        g_port.m_nIoMode.store(IOMODE_POLLED, std::memory_order_relaxed);
    const uint32_t t0 = TickCount();
    for (;;) {
        uint32_t errors = 0;
        COMSTAT stat{};
        // Whether n bytes are queued is all the loop wants to know: bytes read ahead already
        // answer it without a question to the kernel, so a burst costs none per byte.
        const bool answered = g_port.ClearErrorAwaiting(&errors, &stat, n);
        const uint32_t elapsed = TickCount() - t0;
        if (!answered) {
            // The device has gone (or no port is open): the mask and counts mean nothing.
            // The read fails, but only once its time is up, so a chain of reads on a dead
            // line does not spin.
            if (elapsed < timeout) {
                SleepMs(timeout - elapsed);
                continue;
            }
            break;
        }
        if (errors != 0)
            break;
        if (stat.cbInQue >= n) {
            // The bytes are there: the room follows them.
            uint32_t moved = 0;
            if (!target.Reserve(n))
                break;
            if (std::shared_ptr<Device> device = g_port.Comm())
                moved = device->ReadQueued(target.Buffer(), n);
            ReadCompletion(moved);
            return;
        }
        if (elapsed >= timeout)
            break;
        // In place of yielding between questions: sleeps until input may have come, and moves
        // what the kernel holds into the device's own queue, which holds the n bytes. A write
        // asked for meanwhile goes first.
        if (!BeginDeviceWait())
            continue;
        if (std::shared_ptr<Device> device = g_port.Comm())
            device->WaitInput(n, timeout - elapsed);
        else
            std::this_thread::yield();
        EndDeviceWait();
    }
    ReadCompletion(0);
}

// The completion-mode read of n bytes into a target that has room for `room` of them: one
// timed device read while the count fits the room (always, in the terminal's chain), else
// more room each time the room is full, until the count is complete or the time is up.
// False when the read cannot be started at all.
bool ReadGrowing(CByteString& target, uint32_t n, uint32_t room, uint32_t timeoutMs,
                 uint32_t* moved) {
    *moved = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (room >= n)
        return ReadGivingWay(target.Buffer(), n, deadline, moved);
    uint32_t got = 0;
    if (!ReadGivingWay(target.Buffer(), room, deadline, &got))
        return false;
    while (got == room && got < n) {
        const uint32_t more = room > n / 2 ? n : room * 2;
        // When the memory cannot give more room, the read completes with what it has, and
        // the bytes behind stay queued for the next one.
        if (!target.Reserve(more))
            break;
        room = more;
        // Once the time is up, what is already there is still taken, without a wait.
        uint32_t part = 0;
        if (!ReadGivingWay(target.Buffer() + got, room - got, deadline, &part))
            break;
        got += part;
    }
    *moved = got;
    return true;
}

void CarryOutRead() {
    const uint32_t n = g_port.m_nReadPending.load(std::memory_order_acquire);
    CByteString& target = *g_port.m_pReadTarget;
    // Room left by an earlier large read goes back: the input buffer holds the last read's
    // bytes only until the next read.
    const uint32_t room = std::min(n, kFirstRoom);
    target.Trim(room);
    if (g_port.m_nIoMode.load(std::memory_order_relaxed) == IOMODE_COMPLETION) {
        const uint32_t timeout = g_port.m_dwReadTimeout;
        // No room at all for the first bytes: the request completes at once, empty, and the
        // reader goes on serving the next one.
        if (!target.Reserve(room)) {
            ReadCompletion(0);
            return;
        }
        uint32_t moved = 0;
        // The callback, which may reopen the port, drops the reader's reference with the device.
        if (ReadGrowing(target, n, room, timeout, &moved)) {
            if (moved < n)
                CancelPortIo();
            ReadCompletion(moved);
            return;
        }
    }
    PolledRead(n);
}

// The requester's side of a read, in IO_Read's order.

void WaitForRead() {
    WaitForPending(g_port.m_nReadPending, g_port.m_hReader, g_port.m_bReaderRun);
}

// The count last: an engine that runs its loop for some other wake (one left over from a
// request that an open swept away) takes the request as soon as it sees the count, and must
// find the other fields already there.
void StoreReadRequest(uint32_t n, uint32_t timeout, IO_CALLBACK callback, uint32_t user) {
    g_port.m_dwReadTimeout = timeout;
    g_port.m_dwReadUser = user;
    g_port.m_pfnReadCallback = callback;
    g_port.m_pReadTarget = &g_port.m_strInput;
    g_port.m_nReadPending.store(n, std::memory_order_release);
}

void WakeReader() {
    g_port.m_readerPark.ResumeSuspended(g_port.m_bReaderRun);
}

}  // namespace

uint32_t ReaderThreadProc() {
    // The run flag is read under g_lock: a callback of the other engine that goes off line and
    // then opens again in place holds the lock throughout, so this engine cannot end between
    // the two and leave the reopened port with an engine gone.
    for (;;) {
        g_lock.lock();
        if (g_port.m_bReaderRun.load(std::memory_order_seq_cst) == 0) {
            g_lock.unlock();
            break;
        }
        // A requester that has bytes to handle asks for the next read as soon as it has: the
        // reader looks for that request a while before it sleeps, which costs less than a wake
        // on both sides. After a read that brought nothing it sleeps at once: an idle line
        // then costs no spinning.
        bool bytesBrought = false;  // g_lastMoved is the count
        if (g_port.m_nReadPending.load(std::memory_order_acquire) != 0) {
            g_lastMoved = 0;
            CarryOutRead();
            bytesBrought = g_lastMoved != 0;
        }
        g_lock.unlock();
        CEngineThread::SuspendSelf(bytesBrought ? ReaderParkSpin(g_lastMoved)
                                                : std::chrono::nanoseconds(0));
    }
    ClearOwnId(g_port.m_dwReaderId);
    return 0;
}

}  // namespace ttyline

using namespace ttyline;

extern "C" TTYLINE_API int32_t IO_Read(int32_t nCount, uint32_t dwTimeout, int32_t bWait,
                                       IO_CALLBACK pfnCallback, uint32_t dwUser) {
    // The read direction's turn, held from the wait for the previous read to the wake (with
    // bWait, to the completion): requests of other threads wait here, asleep, and are carried
    // out one after the other. A single requesting thread finds it free every time.
    // The request's line is about to be read and then written here: asked for at once with
    // the intent to write, it comes over from the reader in one transfer instead of two.
    __builtin_prefetch(&g_port.m_readerPark, 1, 3);
    std::lock_guard<CTurn> turn(g_port.m_readTurn);
    // No port: a read in progress (an engine still finishing one on a port just lost) owns the
    // buffer; only an idle one is emptied.
    if (!g_port.IsOpen()) {
        if (g_port.m_nReadPending.load(std::memory_order_acquire) == 0)
            g_port.m_strInput.Empty();
        return 0;
    }
    WaitForRead();
    g_port.m_strInput.Empty();
    // A read asked for while the engines are stopping would never be carried out.
    if (nCount <= 0 || g_port.m_bReaderRun.load(std::memory_order_seq_cst) == 0)
        return 0;
    StoreReadRequest(static_cast<uint32_t>(nCount), dwTimeout, pfnCallback, dwUser);
    WakeReader();
    // Still in the turn, so no later request can keep the wait from seeing this one end.
    if (bWait != 0)
        WaitForRead();
    return 0;
}
