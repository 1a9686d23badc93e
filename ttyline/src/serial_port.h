// SPDX-License-Identifier: MIT
// The one port object of the process, the library globals beside it, and the helpers that the
// two engines share with the lifecycle.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "byte_string.h"
#include "device.h"
#include "engine_thread.h"
#include "futex.h"
#include "short_lock.h"
#include "spin.h"
#include "ttyline.h"

namespace ttyline {

constexpr uint32_t IOMODE_POLLED = 1;
constexpr uint32_t IOMODE_COMPLETION = 2;

// An engine's thread handle, replaced by opens while other threads' waits and going off line
// read it: each reader takes a reference of its own under a short mutex, so the engine object
// lives until the last reference is dropped. Requests do not use it: they wake the engine
// through its park word, which outlives every engine.
class CEngineHandle {
public:
    std::shared_ptr<CEngineThread> load() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_engine;
    }
    void store(std::shared_ptr<CEngineThread> engine) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_engine.swap(engine);
        // The old engine, if this was its last reference, goes once the mutex is free.
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<CEngineThread> m_engine;
};

class CSerialPort {
public:
    CSerialPort();
    virtual ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // The open device, or null (no port). Other threads ask for line errors while an engine
    // is inside a read, and an open may close it meanwhile, so it is only reached through
    // these calls, never under g_lock.
    std::shared_ptr<Device> Comm() const;
    bool IsOpen() const { return m_bOpen.load(std::memory_order_acquire); }
    void CloseComm() { SetComm(nullptr); }
    void SetComm(std::shared_ptr<Device> device);
    // The open device as the reader uses it inside a read (under g_lock): its own reference,
    // taken at its first read of an open rather than at every read. Any change of the device
    // drops it, and a change only ever comes while the reader is outside the device (it has
    // ended, or the change runs under g_lock: in a callback, or in a write callback while the
    // reader has stepped aside), so the old device still closes at once. The reader asks for
    // it again after every step aside.
    Device* ReaderComm();
    // Rouses the reader from its wait on the device, if it is waiting there, so that it steps
    // aside for the write request just stored (any thread).
    void InterruptReader();
    // ClearCommError on the open device; false with zeroed results when none is open.
    bool ClearError(uint32_t* errors, COMSTAT* stat);
    // The same for polled mode's loop, which only wants to know whether `needed` bytes are
    // queued: as Device::ClearErrorAwaiting.
    bool ClearErrorAwaiting(uint32_t* errors, COMSTAT* stat, uint32_t needed);

    int32_t OpenPort(int32_t nPort, const DCB& dcb, uint32_t dwInQueue, uint32_t dwOutQueue);
    int32_t Offline(bool bWait);
    bool OnEngineThread() const;

private:
    // The open port, null when none (INVALID_HANDLE_VALUE).
    std::shared_ptr<Device> m_hComm;
    std::shared_ptr<Device> m_readerComm;  // see ReaderComm

public:
    DCB m_dcb{};
    uint32_t m_dwOutQueue = 0;
    uint32_t m_dwInQueue = 0;
    std::atomic<uint32_t> m_bSlowSend{0};
    uint8_t m_nPort = 0;
    // Each direction's request fields with its engine's park word, on a line of their own: the
    // requester writes them and resumes the engine, which finds everything in one transfer, and
    // the engine's answer (the input's length, its next suspend, the cleared count) goes back
    // the same way. The reader's line also holds the input buffer itself, which every request
    // empties and every read fills (IO_GetInputBuffer's bytes). The other direction's requests
    // never disturb the line.
    alignas(64) CParkWord m_readerPark;
    std::atomic<uint32_t> m_nReadPending{0};
    uint32_t m_dwReadTimeout = 0;
    uint32_t m_dwReadUser = 0;
    IO_CALLBACK m_pfnReadCallback = nullptr;
    CByteString* m_pReadTarget = nullptr;
    CByteString m_strInput;
    alignas(64) CParkWord m_writerPark;
    std::atomic<uint32_t> m_nWritePending{0};
    // Set by the writer from taking up a request until it is done with it: slow sending's
    // count is 0 while its last byte still goes out, so the waits look at both.
    std::atomic<uint32_t> m_bWriting{0};
    // Counts the requests the writer is done with (after m_bWriting is cleared), so that a
    // thread waiting for a write to end sleeps on it and is woken at the end, not after a
    // pause of its own; the waiters are counted so that an unwatched end costs no wake.
    std::atomic<uint32_t> m_nWriteEnds{0};
    std::atomic<uint32_t> m_nWriteEndWaiters{0};
    uint32_t m_dwWriteTimeout = 0;
    uint32_t m_dwWriteUser = 0;
    IO_CALLBACK m_pfnWriteCallback = nullptr;
    // Each direction's turn: a requesting thread holds it from its wait for the previous
    // request of the direction until it has stored its own and woken the engine (with bWait,
    // until its request has completed), so requests from any number of threads are carried
    // out one after the other, in the order they came, each with its own fields and bytes.
    // Only requesting threads take them, never an engine: a chain's single requester finds
    // its turn in its own cache.
    // Set while the reader waits on the device for bytes, g_lock held: a write request then
    // rouses it (InterruptReader), and it lets go of g_lock until the write is over. On a line
    // of its own: the reader writes it around each wait, writers only read it.
    alignas(64) std::atomic<uint32_t> m_bReaderWaiting{0};
    alignas(64) CTurn m_readTurn;
    alignas(64) CTurn m_writeTurn;
    // Read on every request, written only by opens and closes.
    alignas(64) std::atomic<uint32_t> m_bReaderRun{0};
    std::atomic<uint32_t> m_bWriterRun{0};
    std::atomic<uint32_t> m_dwReaderId{0};
    std::atomic<uint32_t> m_dwWriterId{0};
    // Their mutexes are taken by waits and opens, away from the lines that requests read.
    alignas(64) CEngineHandle m_hReader;
    CEngineHandle m_hWriter;
    alignas(64) std::atomic<uint32_t> m_nIoMode{IOMODE_COMPLETION};

private:
    // Whether m_hComm is set, for the requests' look without the mutex.
    std::atomic<bool> m_bOpen{false};
    alignas(64) mutable ShortLock m_commMutex;  // guards m_hComm
};

// CancelIo on the port: ends the calling engine's outstanding operation. Null means the
// platform has none, and a cancel reopens the port instead.
using CancelIoFunction = int32_t (*)(Device& device);

extern CSerialPort g_port;
extern std::recursive_mutex g_lock;
extern CByteString g_strOutput;
extern CancelIoFunction g_pfnCancelIo;

// Called by an engine whose wait for an operation ran out.
int32_t CancelPortIo();

// Waits until the direction's request in progress is over: `pending` is 0, or the engine has
// been told to stop and will not carry the request out. A port that closes meanwhile, also for
// a moment while a callback opens it again, does not end the wait: the callback still runs.
void WaitForPending(const std::atomic<uint32_t>& pending, const CEngineHandle& engine,
                    const std::atomic<uint32_t>& run);

// The wait for the write direction (under the write turn): until the write in progress is over.
// It never takes g_lock, which a read may be holding while it waits for bytes.
int32_t WaitForWrite();
// The writer, done with a request: wakes whoever waits for a write to end.
void AnnounceWriteEnd();
// Sleeps until over() holds, woken by AnnounceWriteEnd; every millisecond also stop() is asked
// (and ends the wait when it holds), so that an end that comes some other way is seen too.
template <typename Over, typename Stop>
void WaitForWriteEnd(Over over, Stop stop) {
    // Counted before the look at the count of ends, and the writer counts the end before it
    // looks at the waiters: either the look sees the new count, or the writer sees the waiter.
    g_port.m_nWriteEndWaiters.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        const uint32_t seen = g_port.m_nWriteEnds.load(std::memory_order_seq_cst);
        if (over() || stop())
            break;
        FutexWaitFor(g_port.m_nWriteEnds, seen, std::chrono::milliseconds(1));
    }
    g_port.m_nWriteEndWaiters.fetch_sub(1, std::memory_order_relaxed);
}

// The engine's sleep when there is no device to wait on: the time-out still passes.
void SleepMs(uint32_t ms);

// An ending engine's last word: its id goes back to 0 (none), unless a newer engine's is there.
void ClearOwnId(std::atomic<uint32_t>& id);

uint32_t ReaderThreadProc();
uint32_t WriterThreadProc();

}  // namespace ttyline
