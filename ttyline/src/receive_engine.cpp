// The reader: carries out one read request at a time into g_strInput, in completion mode
// (one timed device read) or in polled mode (asking the line's state until enough bytes are
// queued), and calls the request's callback once for every read it carries out.
#include <thread>

#include "serial_port.h"

namespace ttyline {

namespace {

// ReadCompletion: the bytes are in the target; the callback runs with the request still
// counted as in progress, so the next IO_Read waits for it to return.
void ReadCompletion(uint32_t moved) {
    g_port.m_pReadTarget->SetLength(moved);
    if (g_port.m_pfnReadCallback != nullptr) g_port.m_pfnReadCallback(g_port.m_dwReadUser);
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
        const bool answered = g_port.ClearError(&errors, &stat);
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
        if (errors != 0) break;
        if (stat.cbInQue >= n) {
            uint32_t moved = 0;
            if (!target.Reserve(n)) break;
            if (std::shared_ptr<Device> device = g_port.Comm())
                moved = device->ReadQueued(target.Buffer(), n);
            ReadCompletion(moved);
            return;
        }
        if (elapsed >= timeout) break;
        // In place of yielding between questions: sleeps until input may have come.
        if (std::shared_ptr<Device> device = g_port.Comm())
            device->WaitInput(timeout - elapsed);
        else
            std::this_thread::yield();
    }
    ReadCompletion(0);
}

void CarryOutRead() {
    const uint32_t n = g_port.m_nReadPending.load(std::memory_order_acquire);
    if (g_port.m_nIoMode.load(std::memory_order_relaxed) == IOMODE_COMPLETION) {
        CByteString& target = *g_port.m_pReadTarget;
        const uint32_t timeout = g_port.m_dwReadTimeout;
        // A count the memory cannot hold reads nothing: the request completes at once, empty,
        // and the reader goes on serving the next one.
        if (!target.Reserve(n)) {
            ReadCompletion(0);
            return;
        }
        uint32_t moved = 0;
        bool started = true;
        {
            // The copy is dropped before the callback runs, which may reopen the port.
            std::shared_ptr<Device> device = g_port.Comm();
            if (device)
                started = device->ReadTimed(target.Buffer(), n, timeout, &moved);
            else
                SleepMs(timeout);
        }
        if (started) {
            if (moved < n) CancelPortIo();
            ReadCompletion(moved);
            return;
        }
    }
    PolledRead(n);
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
        if (g_port.m_nReadPending.load(std::memory_order_acquire) != 0) CarryOutRead();
        g_lock.unlock();
        CEngineThread::SuspendSelf();
    }
    ClearOwnId(g_port.m_dwReaderId);
    return 0;
}

}  // namespace ttyline

using namespace ttyline;

extern "C" TTYLINE_API int32_t IO_Read(int32_t nCount, uint32_t dwTimeout, int32_t bWait,
                                       IO_CALLBACK pfnCallback, uint32_t dwUser) {
    // 1. A read in progress (an engine still finishing one on a port just lost) owns the
    // buffer; only an idle one is emptied.
    if (!g_port.IsOpen()) {
        if (g_port.m_nReadPending.load(std::memory_order_acquire) == 0) g_strInput.Empty();
        return 0;
    }
    // 2
    WaitForPrevious(g_port.m_nReadPending, g_port.m_hReader, g_port.m_bReaderRun);
    // 3
    g_strInput.Empty();
    // A read asked for while the engines are stopping would never be carried out.
    if (nCount <= 0 || g_port.m_bReaderRun.load(std::memory_order_seq_cst) == 0) return 0;
    // 4. The count last: an engine that runs its loop for some other wake (one left over from
    // a request that an open swept away) takes the request as soon as it sees the count, and
    // must find the other fields already there.
    g_port.m_dwReadTimeout = dwTimeout;
    g_port.m_dwReadUser = dwUser;
    g_port.m_pfnReadCallback = pfnCallback;
    g_port.m_pReadTarget = &g_strInput;
    g_port.m_nReadPending.store(static_cast<uint32_t>(nCount), std::memory_order_release);
    // 5
    ResumeEngine(g_port.m_readerPark, g_port.m_bReaderRun);
    // 6
    if (bWait != 0) IO_WaitForReadCompletion();
    return 0;
}
