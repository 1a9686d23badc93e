// SPDX-License-Identifier: MIT
// The writer: carries out one write request at a time from g_strOutput, as one device
// operation (normal sending) or one operation per byte (slow sending), and calls the request's
// callback once for every request it carries out.
//
// The device's write is synchronous and bounded by its time-out: when it returns, the device
// has taken what it will take and holds no pointer into g_strOutput. So a polled write whose
// wait ends leaves nothing in progress, and the next request may reuse the buffer.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "serial_port.h"

namespace ttyline {

namespace {

enum class Outcome { Done, TimedOut, NotStarted };

// What the request's callback finds in errno: 0 while every byte was taken, else why the
// rest was dropped. Kept for the whole request, so a slow write reports any byte it lost.
thread_local int t_writeError = 0;

// One device write; no port open counts as a write whose time ran out at once.
Outcome WriteBytes(const uint8_t* data, uint32_t n, uint32_t timeoutMs) {
    std::shared_ptr<Device> device = g_port.Comm();
    if (!device) {
        t_writeError = EIO;
        return Outcome::TimedOut;
    }
    uint32_t moved = 0;
    const auto start = std::chrono::steady_clock::now();
    if (!device->WriteTimed(data, n, timeoutMs, &moved))
        return Outcome::NotStarted;
    if (moved >= n)
        return Outcome::Done;
    // The device's write only gives up before its time on a hang-up or a failed write, or
    // when the line is being closed.
    const bool early =
        std::chrono::steady_clock::now() - start < std::chrono::milliseconds(timeoutMs);
    if (g_port.m_bWriterRun.load(std::memory_order_seq_cst) == 0)
        t_writeError = ECANCELED;
    else
        t_writeError = early ? EIO : ETIMEDOUT;
    return Outcome::TimedOut;
}

void CallWriteCallback() {
    if (g_port.m_pfnWriteCallback == nullptr)
        return;
    errno = t_writeError;
    g_port.m_pfnWriteCallback(g_port.m_dwWriteUser);
}

void WriteCompletion() {
    if (g_port.m_bSlowSend.load(std::memory_order_relaxed) != 0) {
        if (g_port.m_nWritePending.load(std::memory_order_relaxed) != 0)
            return;
        CallWriteCallback();
    } else {
        CallWriteCallback();
        // The writer lets go of g_lock and suspends itself next.
        CEngineThread::AnnounceSuspend();
        g_port.m_nWritePending.store(0, std::memory_order_release);
    }
}

// WriteFile with an event and a bounded wait: the device's write is that wait.
void PolledWrite(const uint8_t* data, uint32_t n, uint32_t timeoutMs) {
    if (g_port.m_nIoMode.load(std::memory_order_relaxed) != IOMODE_POLLED)
        g_port.m_nIoMode.store(IOMODE_POLLED, std::memory_order_relaxed);
    WriteBytes(data, n, timeoutMs);
    WriteCompletion();
}

void NormalWrite(uint32_t n) {
    const uint8_t* data = g_strOutput.Data();
    const uint32_t timeout = g_port.m_dwWriteTimeout;
    if (g_port.m_nIoMode.load(std::memory_order_relaxed) == IOMODE_COMPLETION) {
        const Outcome outcome = WriteBytes(data, n, timeout);
        if (outcome != Outcome::NotStarted) {
            if (outcome == Outcome::TimedOut)
                CancelPortIo();
            WriteCompletion();
            return;
        }
    }
    PolledWrite(data, n, timeout);
}

void SlowWrite(uint32_t n) {
    const uint8_t* data = g_strOutput.Data();
    // Each byte's share of the time-out, in 64 bits: a time-out near the largest value plus 50
    // would wrap to a few ms.
    const uint64_t share = uint64_t{g_port.m_dwWriteTimeout} / n + 50;
    const uint32_t perByte = share > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(share);
    // The count says how many bytes are left after the one going out.
    g_port.m_nWritePending.store(n - 1, std::memory_order_relaxed);
    bool polled = g_port.m_nIoMode.load(std::memory_order_relaxed) == IOMODE_POLLED;
    for (uint32_t k = 0; k < n; ++k) {
        if (!polled) {
            const Outcome outcome = WriteBytes(data + k, 1, perByte);
            if (outcome == Outcome::NotStarted) {
                polled = true;
            } else if (outcome == Outcome::TimedOut) {
                // The bytes after this one are dropped, and the completion calls back now.
                CancelPortIo();
                g_port.m_nWritePending.store(0, std::memory_order_relaxed);
                WriteCompletion();
            } else {
                WriteCompletion();
            }
        }
        if (polled)
            PolledWrite(data + k, 1, perByte);
        const uint32_t left = g_port.m_nWritePending.load(std::memory_order_relaxed);
        if (left == 0)
            break;
        g_port.m_nWritePending.store(left - 1, std::memory_order_relaxed);
    }
    // The request is over: the writer lets go of g_lock and suspends itself next.
    CEngineThread::AnnounceSuspend();
    g_port.m_nWritePending.store(0, std::memory_order_release);
}

// The count last, as IO_Read stores its own; sequentially consistent, before the look at the
// reader: see BeginDeviceWait.
void StoreWriteRequest(uint32_t n, uint32_t timeout, IO_CALLBACK callback, uint32_t user) {
    g_port.m_dwWriteTimeout = timeout;
    g_port.m_dwWriteUser = user;
    g_port.m_pfnWriteCallback = callback;
    g_port.m_nWritePending.store(n, std::memory_order_seq_cst);
}

void WakeWriter() {
    g_port.m_writerPark.ResumeSuspended(g_port.m_bWriterRun);
}

// QueueWrite: the request's bytes are copied before the call returns.
void QueueWrite(const CByteString& bytes, uint32_t dwTimeout, int32_t bWait,
                IO_CALLBACK pfnCallback, uint32_t dwUser) {
    // The write direction's turn, as IO_Read takes the read's: from the wait for the previous
    // write to the wake (with bWait, to the completion), so g_strOutput and the request's
    // fields belong to one request at a time, whichever threads are writing.
    std::lock_guard<CTurn> turn(g_port.m_writeTurn);
    if (!g_port.IsOpen())
        return;
    // Off g_lock: a read may hold it while it waits for bytes.
    WaitForWrite();
    // A write asked for while the engines are stopping would never be carried out.
    if (bytes.Length() == 0 || g_port.m_bWriterRun.load(std::memory_order_seq_cst) == 0)
        return;
    // With no room for the copy, the request is dropped as if it had been empty.
    if (!g_strOutput.Assign(bytes.Data(), bytes.Length()))
        return;
    StoreWriteRequest(bytes.Length(), dwTimeout, pfnCallback, dwUser);
    WakeWriter();
    // A read that is only waiting for bytes steps aside for the write.
    g_port.InterruptReader();
    // Still in the turn, so no later request can keep the wait from seeing this one end.
    if (bWait != 0)
        WaitForWrite();
}

}  // namespace

uint32_t WriterThreadProc() {
    // The run flag is read under g_lock, as the reader does.
    for (;;) {
        g_lock.lock();
        if (g_port.m_bWriterRun.load(std::memory_order_seq_cst) == 0) {
            g_lock.unlock();
            break;
        }
        const uint32_t n = g_port.m_nWritePending.load(std::memory_order_acquire);
        if (n != 0) {
            g_port.m_bWriting.store(1, std::memory_order_relaxed);
            t_writeError = 0;
            if (g_port.m_bSlowSend.load(std::memory_order_relaxed) != 0)
                SlowWrite(n);
            else
                NormalWrite(n);
            g_port.m_bWriting.store(0, std::memory_order_release);
            AnnounceWriteEnd();
        }
        g_lock.unlock();
        CEngineThread::SuspendSelf();
    }
    ClearOwnId(g_port.m_dwWriterId);
    return 0;
}

}  // namespace ttyline

using namespace ttyline;

extern "C" {

TTYLINE_API void IO_Write(const char* lpszText, uint32_t dwTimeout, int32_t bWait,
                          IO_CALLBACK pfnCallback, uint32_t dwUser) {
    if (lpszText == nullptr)
        return;
    CByteString bytes;
    if (!bytes.Assign(reinterpret_cast<const uint8_t*>(lpszText),
                      static_cast<uint32_t>(std::strlen(lpszText))))
        return;
    QueueWrite(bytes, dwTimeout, bWait, pfnCallback, dwUser);
}

TTYLINE_API void IO_Writen(const void* lpData, int32_t nCount, uint32_t dwTimeout, int32_t bWait,
                           IO_CALLBACK pfnCallback, uint32_t dwUser) {
    if (lpData == nullptr || nCount <= 0)
        return;
    CByteString bytes;
    if (!bytes.Assign(static_cast<const uint8_t*>(lpData), static_cast<uint32_t>(nCount)))
        return;
    QueueWrite(bytes, dwTimeout, bWait, pfnCallback, dwUser);
}

}  // extern "C"
