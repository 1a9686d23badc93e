// SPDX-License-Identifier: MIT
#include "serial_port.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "dcb_compose.h"

namespace ttyline {

namespace {

// The device's timed operations end by themselves when their time runs out (their waits are
// bounded polls), so nothing is left outstanding for a cancel to end: it only has to succeed.
int32_t DeviceCancelIo(Device& /*device*/) {
    return 1;
}

CancelIoFunction LookUpCancelIo() {
    return &DeviceCancelIo;
}

bool EngineEnded(const CEngineThread* engine) {
    return engine == nullptr || engine->ExitCode() != STILL_ACTIVE;
}

// Tells one engine to stop and wakes it, with bWait until it has ended. True when the engine
// has ended (or never was).
bool StopEngine(CEngineThread* engine, std::atomic<uint32_t>& run, std::atomic<uint32_t>& id,
                bool bWait) {
    if (engine == nullptr)
        return true;
    run.store(0, std::memory_order_seq_cst);
    uint32_t code = STILL_ACTIVE;
    for (unsigned round = 0;; ++round) {
        engine->Resume();
        code = engine->ExitCode();
        if (!bWait || code != STILL_ACTIVE)
            break;
        // A busy engine finishes its request first, up to its time-out: sleep on its end
        // rather than spin, but look again soon in case it parked itself once more.
        if (round < 64)
            std::this_thread::yield();
        else
            engine->WaitEnded(1);
    }
    // An engine still running keeps its id: a callback of its own that opens the port again
    // must be known as on an engine thread, or the open would wait for the thread it runs on.
    // The engine clears the id itself when it ends.
    if (code == STILL_ACTIVE)
        return false;
    id.store(0, std::memory_order_relaxed);
    engine->Join();
    return true;
}

}  // namespace

// Loading: the port object (which holds the input buffer on the read request's line), the
// lock, the output buffer, then the cancel routine, in this order.
// Each on a cache line of its own: the requesting thread and the engines write them in turn.
alignas(64) CSerialPort g_port;
// The read request and the input buffer on one cache line; the plain build's park word (a mutex
// and a condition variable) does not fit there.
constexpr size_t kReadLineBytes = sizeof(CParkWord) + 3 * sizeof(uint32_t) + sizeof(IO_CALLBACK) +
                                  sizeof(CByteString*) + sizeof(CByteString);
static_assert(kPlainSync || kReadLineBytes <= 64,
              "the read request and the input buffer share one cache line");
alignas(64) std::recursive_mutex g_lock;
alignas(64) CByteString g_strOutput;
CancelIoFunction g_pfnCancelIo = LookUpCancelIo();

namespace {

// Unloading goes off line while the lock and the buffers that the engines use still exist;
// the port object, built first, is destroyed last.
struct CUnload {
    ~CUnload() { g_port.Offline(true); }
} g_unload;

}  // namespace

CSerialPort::CSerialPort() {
    // Linux counts as the NT platform; the variable chooses polled mode for odd drivers.
    const char* mode = std::getenv("TTYLINE_IOMODE");
    if (mode != nullptr && std::strcmp(mode, "polled") == 0)
        m_nIoMode.store(IOMODE_POLLED, std::memory_order_relaxed);
}

CSerialPort::~CSerialPort() {
    Offline(true);
}

std::shared_ptr<Device> CSerialPort::Comm() const {
    std::lock_guard<ShortLock> lock(m_commMutex);
    return m_hComm;
}

Device* CSerialPort::ReaderComm() {
    if (!m_readerComm)
        m_readerComm = Comm();
    return m_readerComm.get();
}

void CSerialPort::SetComm(std::shared_ptr<Device> device) {
    std::shared_ptr<Device> old;
    const std::shared_ptr<Device> oldReaderComm = std::move(m_readerComm);
    {
        std::lock_guard<ShortLock> lock(m_commMutex);
        old = std::move(m_hComm);
        m_hComm = std::move(device);
        m_bOpen.store(m_hComm != nullptr, std::memory_order_release);
    }
    // `old` closes here: no line-error question can be using it any more, and the engines
    // drop their copies before any callback, so the port's locks go at once and a reopen of
    // the same port finds it free.
}

void CSerialPort::InterruptReader() {
    if (m_bReaderWaiting.load(std::memory_order_seq_cst) == 0)
        return;
    std::lock_guard<ShortLock> lock(m_commMutex);
    if (m_hComm)
        m_hComm->InterruptRead();
}

bool CSerialPort::ClearError(uint32_t* errors, COMSTAT* stat) {
    return ClearErrorAwaiting(errors, stat, 0);
}

bool CSerialPort::ClearErrorAwaiting(uint32_t* errors, COMSTAT* stat, uint32_t needed) {
    uint32_t maskBuf = 0;
    COMSTAT statBuf{};
    uint32_t* mask = errors != nullptr ? errors : &maskBuf;
    COMSTAT* st = stat != nullptr ? stat : &statBuf;
    // Held across the call: a close waits for it, so the device is never closed under it.
    std::lock_guard<ShortLock> lock(m_commMutex);
    if (!m_hComm) {
        *mask = 0;
        *st = COMSTAT{};
        return false;
    }
    return needed != 0 ? m_hComm->ClearErrorAwaiting(mask, st, needed)
                       : m_hComm->ClearError(mask, st);
}

void ClearOwnId(std::atomic<uint32_t>& id) {
    // Only while it is still this thread's: a later open may have put a new engine's there.
    uint32_t self = CurrentThreadId();
    id.compare_exchange_strong(self, 0, std::memory_order_relaxed);
}

bool CSerialPort::OnEngineThread() const {
    const uint32_t self = CurrentThreadId();
    return self == m_dwReaderId.load(std::memory_order_relaxed) ||
           self == m_dwWriterId.load(std::memory_order_relaxed);
}

int32_t CSerialPort::OpenPort(int32_t nPort, const DCB& dcb, uint32_t dwInQueue,
                              uint32_t dwOutQueue) {
    // Notes the request. errno changes only when the open fails.
    const int callersErrno = errno;
    m_dwInQueue = dwInQueue;
    m_dwOutQueue = dwOutQueue;
    const bool onEngine = OnEngineThread();
    m_nPort = static_cast<uint8_t>(static_cast<uint32_t>(nPort) & 0xFFu);
    std::memcpy(&m_dcb, &dcb, sizeof m_dcb);

    // Goes off line, or on an engine's own thread closes the device and keeps the engines.
    if (!onEngine)
        Offline(true);
    else
        CloseComm();

    // Opens and sets up the device. The reason of a failure is kept for errno, which the steps
    // after it would change.
    bool ok = false;
    int reason = 0;
    errno = 0;
    if (std::unique_ptr<Device> opened = OpenDevice(m_nPort)) {
        std::shared_ptr<Device> device(std::move(opened));
        SetComm(device);
        errno = 0;
        ok = device->Setup(dwInQueue, dwOutQueue) && device->SetState(m_dcb);
        // SetCommTimeouts with all zero: the device keeps no time-outs of its own.
        if (!ok)
            reason = errno != 0 ? errno : EINVAL;
    } else {
        reason = errno != 0 ? errno : ENODEV;
    }

    // Starts the engines (they stay parked until the first request).
    if (ok) {
        if (!onEngine) {
            // Both engines have ended: no request of theirs is in progress, and a count left
            // by a refused request must not hold up the waits of the new port.
            m_nReadPending.store(0, std::memory_order_relaxed);
            m_nWritePending.store(0, std::memory_order_relaxed);
        }
        m_bReaderRun.store(1, std::memory_order_seq_cst);
        if (!onEngine) {
            std::shared_ptr<CEngineThread> reader =
                CEngineThread::CreateSuspended(&ReaderThreadProc, m_readerPark, "ttyline-read");
            m_dwReaderId.store(reader ? reader->Id() : 0, std::memory_order_relaxed);
            m_hReader.store(std::move(reader));
        }
        m_bWriterRun.store(1, std::memory_order_seq_cst);
        if (!onEngine) {
            std::shared_ptr<CEngineThread> writer =
                CEngineThread::CreateSuspended(&WriterThreadProc, m_writerPark, "ttyline-write");
            m_dwWriterId.store(writer ? writer->Id() : 0, std::memory_order_relaxed);
            m_hWriter.store(std::move(writer));
        }
        ok = m_hReader.load() != nullptr && m_hWriter.load() != nullptr;
        if (!ok)
            reason = EAGAIN;  // a thread could not be made
    }

    // A failed open leaves the port off line.
    if (!ok && !onEngine)
        Offline(true);
    errno = ok ? callersErrno : reason;
    return ok ? 1 : 0;
}

int32_t CSerialPort::Offline(bool bWait) {
    // A write waiting for a line that holds its output back gives up now rather than at its
    // time-out (the reader, stepped aside for it, waits for it too); the writer is told to
    // stop first, so that the write knows it was cut short by the close.
    if (m_hWriter.load() && m_bWriting.load(std::memory_order_acquire) != 0) {
        m_bWriterRun.store(0, std::memory_order_seq_cst);
        if (std::shared_ptr<Device> device = Comm())
            device->InterruptWrite();
    }
    const std::shared_ptr<CEngineThread> reader = m_hReader.load();
    const std::shared_ptr<CEngineThread> writer = m_hWriter.load();
    const bool readerEnded = StopEngine(reader.get(), m_bReaderRun, m_dwReaderId, bWait);
    const bool writerEnded = StopEngine(writer.get(), m_bWriterRun, m_dwWriterId, bWait);
    if (!readerEnded || !writerEnded)
        return 0;
    CloseComm();
    return 1;
}

void SleepMs(uint32_t ms) {
    if (ms != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void WaitForPending(const std::atomic<uint32_t>& pending, const CEngineHandle& handle,
                    const std::atomic<uint32_t>& run) {
    auto idle = [&] { return pending.load(std::memory_order_acquire) == 0; };
    // In a chain the requester hears of the callback a moment before the engine clears the
    // count: watching the count alone keeps it off g_lock, which the engine still holds and
    // takes again at once for the next request. A read's count is cleared only after its
    // callback has returned, so once it reads 0 the request is over.
    if (SpinFor(idle))
        return;
    const std::shared_ptr<CEngineThread> engine = handle.load();
    for (;;) {
        // While a request is carried out the engine holds g_lock, and this sleeps on it.
        LockSpin(g_lock);
        const uint32_t count = pending.load(std::memory_order_acquire);
        g_lock.unlock();
        if (count == 0)
            return;
        // A request stored just as the engine was told to stop is never carried out. An ended
        // engine with its run flag set is one that an open is replacing this moment: the new
        // one takes the request.
        if (EngineEnded(engine.get()) && run.load(std::memory_order_seq_cst) == 0)
            return;
        std::this_thread::yield();
        if (SpinFor(idle))
            return;
    }
}

int32_t WaitForWrite() {
    if (!g_port.IsOpen())
        return -1;
    auto over = [] {
        return g_port.m_nWritePending.load(std::memory_order_acquire) == 0 &&
               g_port.m_bWriting.load(std::memory_order_acquire) == 0;
    };
    if (SpinFor(over))
        return 0;
    const std::shared_ptr<CEngineThread> engine = g_port.m_hWriter.load();
    // A write takes some microseconds unless the line holds it off (up to its time-out): the
    // wait sleeps until the writer says it is done.
    WaitForWriteEnd(over, [&engine] {
        // As in WaitForPending: a request that the stopping engine will never carry out.
        return EngineEnded(engine.get()) &&
               g_port.m_bWriterRun.load(std::memory_order_seq_cst) == 0;
    });
    return 0;
}

void AnnounceWriteEnd() {
    g_port.m_nWriteEnds.fetch_add(1, std::memory_order_seq_cst);
    if (g_port.m_nWriteEndWaiters.load(std::memory_order_seq_cst) != 0)
        FutexWakeAll(g_port.m_nWriteEnds);
}

int32_t CancelPortIo() {
    if (g_pfnCancelIo != nullptr) {
        std::shared_ptr<Device> device = g_port.Comm();
        return device ? g_pfnCancelIo(*device) : 0;
    }
    // No cancel: closing the handle ends the operation. The other engine is parked outside
    // g_lock, which this thread holds, so it has no operation of its own to lose.
    return IO_ReOnlineDCB();
}

}  // namespace ttyline

using namespace ttyline;

extern "C" {

TTYLINE_API int32_t IO_OnlineDCB(int32_t nPort, const DCB* lpDCB, uint32_t dwInQueue,
                                 uint32_t dwOutQueue) {
    if (lpDCB == nullptr) {
        errno = EINVAL;
        return 0;
    }
    return g_port.OpenPort(nPort, *lpDCB, dwInQueue, dwOutQueue);
}

TTYLINE_API int32_t IO_Online(int32_t nPort, uint32_t dwBaudRate, int32_t nFlowControl,
                              int32_t nParity, int32_t nByteSize, int32_t nStopBits,
                              uint32_t dwInQueue, uint32_t dwOutQueue) {
    const DCB dcb = ComposeDcb(dwBaudRate, nFlowControl, nParity, nByteSize, nStopBits);
    return g_port.OpenPort(nPort, dcb, dwInQueue, dwOutQueue);
}

TTYLINE_API int32_t IO_ReOnlineDCB(void) {
    DCB dcb;
    std::memcpy(&dcb, &g_port.m_dcb, sizeof dcb);
    return g_port.OpenPort(g_port.m_nPort, dcb, g_port.m_dwInQueue, g_port.m_dwOutQueue);
}

TTYLINE_API int32_t IO_Offline(int32_t bWait) {
    return g_port.Offline(bWait != 0);
}

TTYLINE_API int32_t IO_ClearCommError(uint32_t* lpErrors, COMSTAT* lpStat) {
    return g_port.ClearError(lpErrors, lpStat) ? 1 : 0;
}

TTYLINE_API int32_t IO_GetInputLength(void) {
    return static_cast<int32_t>(g_port.m_strInput.Length());
}

TTYLINE_API const uint8_t* IO_GetInputBuffer(void) {
    return g_port.m_strInput.Data();
}

// Each wait takes its direction's turn, so no other thread's request can follow the one in
// progress before the wait has seen the direction idle: the wait ends however many threads
// keep issuing requests.
TTYLINE_API int32_t IO_WaitForReadCompletion(void) {
    std::lock_guard<CTurn> turn(g_port.m_readTurn);
    if (!g_port.IsOpen())
        return -1;
    WaitForPending(g_port.m_nReadPending, g_port.m_hReader, g_port.m_bReaderRun);
    return 0;
}

TTYLINE_API int32_t IO_WaitForWriteCompletion(void) {
    std::lock_guard<CTurn> turn(g_port.m_writeTurn);
    return WaitForWrite();
}

TTYLINE_API int32_t IO_WaitForCompletion(void) {
    const int32_t read = IO_WaitForReadCompletion();
    if (read < 0)
        return read;
    return IO_WaitForWriteCompletion();
}

TTYLINE_API int32_t IO_SlowSend(int32_t bSlow) {
    IO_WaitForReadCompletion();
    // Under the write turn, so no write of another thread can be stored between the wait and
    // the switch: the switch never falls in the middle of a request.
    std::lock_guard<CTurn> turn(g_port.m_writeTurn);
    WaitForWrite();
    g_port.m_bSlowSend.store(static_cast<uint32_t>(bSlow), std::memory_order_relaxed);
    return bSlow;
}

}  // extern "C"
