#include "engine_thread.h"

#include <chrono>
#include <system_error>

namespace ttyline {

namespace {

std::atomic<uint32_t> g_nextThreadId{1};
thread_local uint32_t t_threadId = 0;
thread_local CEngineThread* t_self = nullptr;
thread_local bool t_suspendAnnounced = false;

constexpr auto kParkSpinBudget = std::chrono::microseconds(50);

}  // namespace

uint32_t CurrentThreadId() {
    if (t_threadId == 0) t_threadId = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
    return t_threadId;
}

std::unique_ptr<CEngineThread> CEngineThread::CreateSuspended(Procedure procedure) {
    const uint32_t id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
    std::unique_ptr<CEngineThread> engine(new CEngineThread(procedure, id));
    try {
        engine->m_thread = std::thread([e = engine.get()] { e->Run(); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return engine;
}

CEngineThread::CEngineThread(Procedure procedure, uint32_t id)
    : m_procedure(procedure), m_dwId(id) {}

CEngineThread::~CEngineThread() {
    std::lock_guard<std::mutex> lock(m_joinMutex);
    if (!m_thread.joinable()) return;
    if (ExitCode() != STILL_ACTIVE && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
    else
        m_thread.detach();
}

void CEngineThread::Run() {
    t_self = this;
    t_threadId = m_dwId;
    WaitWhileSuspended();
    const uint32_t code = m_procedure();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_dwExitCode.store(code, std::memory_order_release);
    }
    m_ended.notify_all();
}

uint32_t CEngineThread::Resume() {
    uint32_t previous = m_nSuspendCount.load(std::memory_order_acquire);
    do {
        if (previous == 0) return 0;
    } while (!m_nSuspendCount.compare_exchange_weak(previous, previous - 1,
                                                    std::memory_order_seq_cst));
    if (previous == 1) Wake();
    return previous;
}

void CEngineThread::SuspendSelf() {
    CEngineThread* self = t_self;
    if (self == nullptr) return;
    if (!t_suspendAnnounced) self->m_nSuspendCount.fetch_add(1, std::memory_order_seq_cst);
    t_suspendAnnounced = false;
    self->WaitWhileSuspended();
}

void CEngineThread::AnnounceSuspend() {
    CEngineThread* self = t_self;
    if (self == nullptr || t_suspendAnnounced) return;
    self->m_nSuspendCount.fetch_add(1, std::memory_order_seq_cst);
    t_suspendAnnounced = true;
}

void CEngineThread::WaitWhileSuspended() {
    // The next request usually follows within microseconds; an idle engine sleeps. The wait
    // outlasts a thread's wake through the kernel: a requester just woken by this engine's
    // callback then finds it still awake, and a chain of requests stays off the kernel.
    if (SpinFor([this] { return m_nSuspendCount.load(std::memory_order_acquire) == 0; },
                kParkSpinBudget))
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_nBlocked.fetch_add(1, std::memory_order_seq_cst);
    while (m_nSuspendCount.load(std::memory_order_seq_cst) != 0) m_wake.wait(lock);
    m_nBlocked.fetch_sub(1, std::memory_order_relaxed);
}

void CEngineThread::Wake() {
    // The sleeper announces itself before it looks at the count, and the count was lowered
    // before this look: one of the two sees the other.
    if (m_nBlocked.load(std::memory_order_seq_cst) == 0) return;
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_wake.notify_one();
}

void CEngineThread::WaitEnded(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_ended.wait_for(lock, std::chrono::milliseconds(ms),
                     [this] { return ExitCode() != STILL_ACTIVE; });
}

void CEngineThread::Join() {
    std::lock_guard<std::mutex> lock(m_joinMutex);
    if (m_thread.joinable() && ExitCode() != STILL_ACTIVE &&
        m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

}  // namespace ttyline
