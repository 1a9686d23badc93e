// The engines' threads: created suspended, parked by suspending themselves, woken by a resume
// that reports the previous suspend count, and asked for an exit code that reads STILL_ACTIVE
// while the procedure runs. A resume to a running thread reports 0 and changes nothing, which
// is what the wake handshake relies on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace ttyline {

constexpr uint32_t STILL_ACTIVE = 259;
// What ResumeThread reports when it fails.
constexpr uint32_t RESUME_FAILED = 0xFFFFFFFFu;

// This thread's identity: unique in the process, never 0.
uint32_t CurrentThreadId();

// Brief busy-waiting: a few microseconds of pause instructions, then yields.
void CpuRelax();

class CEngineThread {
public:
    using Procedure = uint32_t (*)();

    // CreateThread with CREATE_SUSPENDED: the procedure starts at the first resume. Null when
    // no thread can be had.
    static std::unique_ptr<CEngineThread> CreateSuspended(Procedure procedure);

    // Joins an ended thread; one that has not ended is let go rather than waited for.
    ~CEngineThread();
    CEngineThread(const CEngineThread&) = delete;
    CEngineThread& operator=(const CEngineThread&) = delete;

    uint32_t Id() const { return m_dwId; }

    // ResumeThread: lowers the suspend count and reports it as it was.
    uint32_t Resume();

    // SuspendThread on itself: only the engine's own thread may call it.
    static void SuspendSelf();

    // GetExitCodeThread: STILL_ACTIVE until the procedure has returned, then its result.
    uint32_t ExitCode() const { return m_dwExitCode.load(std::memory_order_acquire); }

    // Waits at most `ms` milliseconds for the procedure to return.
    void WaitEnded(uint32_t ms);

    // Joins the thread once it has ended (several callers may race to do it).
    void Join();

private:
    CEngineThread(Procedure procedure, uint32_t id);
    void Run();
    void WaitWhileSuspended();
    void Wake();

    const Procedure m_procedure;
    const uint32_t m_dwId;
    std::atomic<uint32_t> m_nSuspendCount{1};
    std::atomic<uint32_t> m_dwExitCode{STILL_ACTIVE};
    std::atomic<uint32_t> m_nBlocked{0};  // the thread sleeps on m_wake, not spinning
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_ended;
    std::mutex m_joinMutex;
    std::thread m_thread;
};

}  // namespace ttyline
