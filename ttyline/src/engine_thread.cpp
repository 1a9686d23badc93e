// SPDX-License-Identifier: MIT
#include "engine_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

namespace ttyline {

namespace {

// Runs each engine procedure on its own thread and lets that thread park itself between requests.
// CreateSuspended starts Run, which waits on the park word until a resume lets the procedure
// begin, then publishes the procedure's result as the exit code. WaitEnded, Join and the
// destructor judge by that code whether the thread has ended, while thread-local state lets the
// static suspend calls find their own engine.
std::atomic<uint32_t> g_nextThreadId{1};
// Read by every request and every read: in the library's own static block of thread storage,
// so each use is a plain load from the thread pointer instead of a call that looks the block up.
#define TTYLINE_TLS __attribute__((tls_model("initial-exec")))
thread_local TTYLINE_TLS uint32_t t_threadId = 0;
thread_local TTYLINE_TLS CEngineThread* t_self = nullptr;
thread_local TTYLINE_TLS bool t_suspendAnnounced = false;

}  // namespace

uint32_t CurrentThreadId() {
    // 0 means no number drawn yet; engine threads never draw here, because Run stores theirs
    // first.
    if (t_threadId == 0)
        t_threadId = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
    return t_threadId;
}

std::shared_ptr<CEngineThread> CEngineThread::CreateSuspended(Procedure procedure, CParkWord& park,
                                                              const char* name) {
    // Drawn from the counter CurrentThreadId uses, so the two never clash: if the first caller
    // there got 1, this engine gets 2.
    const uint32_t id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
    park.Reset();
    std::shared_ptr<CEngineThread> engine(new CEngineThread(procedure, id, park, name));
    try {
        engine->m_thread = std::thread([e = engine.get()] { e->Run(); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return engine;
}

CEngineThread::CEngineThread(Procedure procedure, uint32_t id, CParkWord& park, const char* name)
    : m_procedure(procedure), m_dwId(id), m_name(name), m_park(park) {}

CEngineThread::~CEngineThread() {
    std::lock_guard<std::mutex> lock(m_joinMutex);
    if (!m_thread.joinable())
        return;
    // Once the exit code is set only the tail of Run remains, so this join is short; a thread
    // cannot join itself.
    if (ExitCode() != STILL_ACTIVE && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
    else
        m_thread.detach();
}

void CEngineThread::Run() {
    t_self = this;
    t_threadId = m_dwId;
    pthread_setname_np(pthread_self(), m_name);
    m_park.Adopt();
    m_park.WaitWhileSuspended(kParkSpinBudget);
    const uint32_t code = m_procedure();
    m_park.Forget();
    {
        // Storing under the mutex keeps WaitEnded from missing the notify between testing the code
        // and going to sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_dwExitCode.store(code, std::memory_order_release);
    }
    m_ended.notify_all();
}

void CEngineThread::SuspendSelf(std::chrono::nanoseconds spin) {
    CEngineThread* self = t_self;
    if (self == nullptr)
        return;
    // An announced suspend is already counted; counting it again would take a second resume to
    // wake the engine.
    if (!t_suspendAnnounced)
        self->m_park.Suspend();
    t_suspendAnnounced = false;
    self->m_park.WaitWhileSuspended(spin);
}

void CEngineThread::AnnounceSuspend() {
    CEngineThread* self = t_self;
    if (self == nullptr || t_suspendAnnounced)
        return;
    self->m_park.Suspend();
    t_suspendAnnounced = true;
}

void CEngineThread::WaitEnded(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_ended.wait_for(lock, std::chrono::milliseconds(ms),
                     [this] { return ExitCode() != STILL_ACTIVE; });
}

void CEngineThread::Join() {
    // Racing callers queue here; after the first has joined, the rest find the thread no longer
    // joinable.
    std::lock_guard<std::mutex> lock(m_joinMutex);
    if (m_thread.joinable() && ExitCode() != STILL_ACTIVE &&
        m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

}  // namespace ttyline
