// SPDX-License-Identifier: MIT
// The engines' threads: created suspended, parked by suspending themselves on their park word
// (sync/), woken by a resume that reports the previous suspend count, and asked for an exit
// code that reads STILL_ACTIVE while the procedure runs. A resume to a running thread reports 0
// and changes nothing, which is what the wake handshake relies on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "park_word.h"
#include "turn.h"

namespace ttyline {

constexpr uint32_t STILL_ACTIVE = 259;

// This thread's identity: unique in the process, never 0.
uint32_t CurrentThreadId();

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

    // SuspendSelf: only the engine's own thread may call it. Before it sleeps it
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
