// SPDX-License-Identifier: MIT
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

#include "short_lock.h"

namespace ttyline {

constexpr uint32_t STILL_ACTIVE = 259;

// This thread's identity: unique in the process, never 0.
uint32_t CurrentThreadId();

// How long a thread busy-waits for the other side of a hand-over before it blocks. A hand-over
// between two running threads takes well under a microsecond and a wake through the kernel tens
// of them, so a few microseconds catch every hand-over that is coming at once, and whatever
// takes longer (a byte that has not arrived, a request still being thought about) is waited
// for asleep.
constexpr auto kSpinBudget = std::chrono::microseconds(4);

// An engine's park when its requester is awake. Its next request comes within its turnaround
// (a microsecond, or the few it takes to handle an answer), but a requester that the callback had
// to wake takes a wake through the kernel to come back. Spinning past that costs one spin per
// burst of input; blocking sooner costs two kernel wakes, which the pair then keeps paying burst
// after burst.
constexpr auto kParkSpinBudget = std::chrono::microseconds(20);

// Spins until pred() holds (true) or the budget has passed (false). It never yields: past the
// budget the caller blocks, which hands the processor over far more surely than a yield does.
// The clock is first read after kSpinsBeforeClock looks: a hand-over between two running
// threads usually completes sooner, and a look at the clock costs as much as a cache line
// coming from another processor.
constexpr unsigned kSpinsBeforeClock = 64;
template <class Pred>
bool SpinFor(Pred pred, std::chrono::nanoseconds budget = kSpinBudget) {
    for (unsigned i = 0; i < kSpinsBeforeClock; ++i) {
        if (pred())
            return true;
        CpuRelax();
    }
    const auto end = std::chrono::steady_clock::now() + budget;
    for (unsigned i = 1;; ++i) {
        CpuRelax();
        if (pred())
            return true;
        if ((i & 31) == 0 && std::chrono::steady_clock::now() >= end)
            return false;
    }
}

// Sleeps while `word` still holds `expected` (or until a spurious wake-up), and wakes one
// such sleeper: the kernel's futex, which checks the word itself, so a wake that comes before
// the sleep is never lost.
void FutexWait(const std::atomic<uint32_t>& word, uint32_t expected);
// As FutexWait, for at most `limit`.
void FutexWaitFor(const std::atomic<uint32_t>& word, uint32_t expected,
                  std::chrono::nanoseconds limit);
void FutexWakeOne(const std::atomic<uint32_t>& word);
void FutexWakeAll(const std::atomic<uint32_t>& word);

// A turn that threads get in the order they asked for it (a ticket lock), for the requests of
// one direction: however many threads keep asking, each gets its turn after those that asked
// before it. One thread that takes it again and again finds it free at once, with one atomic
// addition to take it and one to give it back, on a cache line that stays in its own cache.
// Waiters spin a few microseconds, then sleep on a futex; giving the turn back makes a system
// call only while some sleep.
class CTurn {
public:
    void lock() {
        const uint32_t ticket = m_next.fetch_add(1, std::memory_order_relaxed);
        auto mine = [&] { return m_serving.load(std::memory_order_acquire) == ticket; };
        if (mine() || SpinFor(mine))
            return;
        m_sleepers.fetch_add(1, std::memory_order_seq_cst);
        for (uint32_t serving; (serving = m_serving.load(std::memory_order_seq_cst)) != ticket;)
            FutexWait(m_serving, serving);
        m_sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
    void unlock() {
        m_serving.fetch_add(1, std::memory_order_seq_cst);
        // Each sleeper waits for its own ticket: all are woken, and all but one sleep again.
        if (m_sleepers.load(std::memory_order_seq_cst) != 0)
            FutexWakeAll(m_serving);
    }

private:
    std::atomic<uint32_t> m_next{0};
    std::atomic<uint32_t> m_serving{0};
    std::atomic<uint32_t> m_sleepers{0};
};

// Where an engine parks: its suspend count, with the top bit set while the engine sleeps in
// FutexWait rather than spinning. One word, so a resume learns from its own exchange whether
// it must wake the engine. The owner puts it beside the engine's request fields, so a resume
// and the request it announces reach the engine as one cache line (and the engine's answer,
// its next suspend and the cleared count, go back as one).
struct CParkWord {
    static constexpr uint32_t kSleeping = 0x80000000u;
    static constexpr uint32_t kCount = ~kSleeping;
    std::atomic<uint32_t> nSuspendCount{1};

    // ResumeThread on whichever engine parks here: lowers the suspend count and reports it as
    // it was. The word outlives every engine that uses it, so a requester may resume through
    // it without holding on to the engine's handle.
    uint32_t Resume();
};

class CEngineThread {
public:
    using Procedure = uint32_t (*)();

    // CreateThread with CREATE_SUSPENDED: the procedure starts at the first resume. Null when
    // no thread can be had. `park` outlives the thread and is used by no other thread's engine
    // meanwhile. `name` (at most 15 characters) is what tools such as top show for the thread.
    static std::shared_ptr<CEngineThread> CreateSuspended(Procedure procedure, CParkWord& park,
                                                          const char* name);

    // Joins an ended thread; one that has not ended is let go rather than waited for.
    ~CEngineThread();
    CEngineThread(const CEngineThread&) = delete;
    CEngineThread& operator=(const CEngineThread&) = delete;

    uint32_t Id() const { return m_dwId; }

    // ResumeThread: lowers the suspend count and reports it as it was.
    uint32_t Resume() { return m_park.Resume(); }

    // SuspendThread on itself: only the engine's own thread may call it.
    // SuspendSelf on itself: only the engine's own thread may call it. Before it sleeps it
    // looks for a resume for `spin` (its next request may come at once); 0 sleeps at once.
    static void SuspendSelf(std::chrono::nanoseconds spin = kParkSpinBudget);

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
    CEngineThread(Procedure procedure, uint32_t id, CParkWord& park, const char* name);
    void Run();
    void WaitWhileSuspended(std::chrono::nanoseconds spin = kParkSpinBudget);

    const Procedure m_procedure;
    const uint32_t m_dwId;
    const char* const m_name;
    CParkWord& m_park;
    std::atomic<uint32_t> m_dwExitCode{STILL_ACTIVE};
    std::mutex m_mutex;
    std::condition_variable m_ended;
    std::mutex m_joinMutex;
    std::thread m_thread;
};

}  // namespace ttyline
