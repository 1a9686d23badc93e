// The engines' threads: created suspended, parked by suspending themselves, woken by a resume
// that reports the previous suspend count, and asked for an exit code that reads STILL_ACTIVE
// while the procedure runs. A resume to a running thread reports 0 and changes nothing, which
// is what the wake handshake relies on.
#pragma once

#include <atomic>
#include <chrono>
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

// One step of a busy wait. The first steps only look again: on some processors a pause
// instruction takes longer than the hand-over being waited for.
inline void CpuRelax(unsigned step) {
    if (step < 64) {
        asm volatile("" ::: "memory");
    } else {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield" ::: "memory");
#endif
    }
}

// How long a thread busy-waits for a hand-over before it yields or sleeps: a wake through the
// kernel costs tens of microseconds, a hand-over between two running threads well under one.
constexpr auto kSpinBudget = std::chrono::microseconds(20);

// Spins until pred() holds (true) or the budget has passed (false). After the first few
// microseconds it yields between looks: the thread it waits for may have been preempted on
// this very processor (a woken thread often lands beside its waker), and pure spinning would
// keep it from running.
template <class Pred>
bool SpinFor(Pred pred, std::chrono::nanoseconds budget = kSpinBudget) {
    const auto start = std::chrono::steady_clock::now();
    const auto yieldFrom = start + std::chrono::microseconds(3);
    const auto end = start + budget;
    for (unsigned i = 0;; ++i) {
        if (pred()) return true;
        if ((i & 15) == 15) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= end) return false;
            if (now >= yieldFrom) std::this_thread::yield();
        }
        CpuRelax(i);
    }
}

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

    // Counts the calling engine as suspended already, while it finishes the last steps before
    // its SuspendSelf (letting go of g_lock), which then only waits. A requester that sees a
    // request complete and resumes the engine at once finds it suspended, instead of running
    // and needing another try; a resume in between makes SuspendSelf return at once.
    static void AnnounceSuspend();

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
    // Written on every request by both sides: a cache line of its own.
    alignas(64) std::atomic<uint32_t> m_nSuspendCount{1};
    alignas(64) std::atomic<uint32_t> m_dwExitCode{STILL_ACTIVE};
    std::atomic<uint32_t> m_nBlocked{0};  // the thread sleeps on m_wake, not spinning
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_ended;
    std::mutex m_joinMutex;
    std::thread m_thread;
};

}  // namespace ttyline
