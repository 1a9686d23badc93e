// SPDX-License-Identifier: MIT
#include "engine_thread.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <system_error>

#include "wake_placement.h"

namespace ttyline {

namespace {

std::atomic<uint32_t> g_nextThreadId{1};
// Read by every request and every read: in the library's own static block of thread storage,
// so each use is a plain load from the thread pointer instead of a call that looks the block up.
#define TTYLINE_TLS __attribute__((tls_model("initial-exec")))
thread_local TTYLINE_TLS uint32_t t_threadId = 0;
thread_local TTYLINE_TLS CEngineThread* t_self = nullptr;
thread_local TTYLINE_TLS bool t_suspendAnnounced = false;

// Each park's placement: the engine parked there is kept off the processor of the requester
// that wakes it, which would otherwise, on some schedulers, find the engine started beside it
// and have to take turns with it. A few parks are ever used (one for each direction).
struct ParkPlacement {
    std::atomic<const CParkWord*> park{nullptr};
    WakePlacement placement;
};
std::array<ParkPlacement, 8> g_placements;

WakePlacement* PlacementOf(const CParkWord& park, bool claim) {
    for (ParkPlacement& p : g_placements) {
        const CParkWord* owner = p.park.load(std::memory_order_acquire);
        if (owner == &park)
            return &p.placement;
        if (owner == nullptr && claim) {
            if (p.park.compare_exchange_strong(owner, &park, std::memory_order_acq_rel) ||
                owner == &park)
                return &p.placement;
        }
    }
    return nullptr;
}

}  // namespace

void FutexWait(const std::atomic<uint32_t>& word, uint32_t expected) {
    // The futex works on the word's own four bytes, which std::atomic<uint32_t> is.
    static_assert(sizeof word == sizeof(uint32_t));
    syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
            nullptr, nullptr, 0);
}

void FutexWaitFor(const std::atomic<uint32_t>& word, uint32_t expected,
                  std::chrono::nanoseconds limit) {
    const timespec relative{static_cast<time_t>(limit.count() / 1000000000),
                            static_cast<long>(limit.count() % 1000000000)};
    syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
            &relative, nullptr, 0);
}

void FutexWakeOne(const std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

void FutexWakeAll(const std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX,
            nullptr, nullptr, 0);
}

uint32_t CurrentThreadId() {
    if (t_threadId == 0)
        t_threadId = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
    return t_threadId;
}

std::shared_ptr<CEngineThread> CEngineThread::CreateSuspended(Procedure procedure, CParkWord& park,
                                                              const char* name) {
    const uint32_t id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
    park.nSuspendCount.store(1, std::memory_order_relaxed);
    PlacementOf(park, true);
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
    if (ExitCode() != STILL_ACTIVE && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
    else
        m_thread.detach();
}

void CEngineThread::Run() {
    t_self = this;
    t_threadId = m_dwId;
    pthread_setname_np(pthread_self(), m_name);
    WakePlacement* placement = PlacementOf(m_park, false);
    if (placement)
        placement->Adopt();
    WaitWhileSuspended();
    const uint32_t code = m_procedure();
    if (placement)
        placement->Forget();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_dwExitCode.store(code, std::memory_order_release);
    }
    m_ended.notify_all();
}

uint32_t CParkWord::Resume() {
    std::atomic<uint32_t>& word = nSuspendCount;
    uint32_t previous = word.load(std::memory_order_acquire);
    do {
        if ((previous & CParkWord::kCount) == 0)
            return 0;
    } while (!word.compare_exchange_weak(previous, previous - 1, std::memory_order_seq_cst));
    // No system call for an engine still spinning in its park.
    if (previous == (CParkWord::kSleeping | 1)) {
        if (WakePlacement* placement = PlacementOf(*this, false))
            placement->KeepOffCaller();
        FutexWakeOne(word);
    }
    return previous & CParkWord::kCount;
}

void CEngineThread::SuspendSelf(std::chrono::nanoseconds spin) {
    CEngineThread* self = t_self;
    if (self == nullptr)
        return;
    if (!t_suspendAnnounced)
        self->m_park.nSuspendCount.fetch_add(1, std::memory_order_seq_cst);
    t_suspendAnnounced = false;
    self->WaitWhileSuspended(spin);
}

void CEngineThread::AnnounceSuspend() {
    CEngineThread* self = t_self;
    if (self == nullptr || t_suspendAnnounced)
        return;
    self->m_park.nSuspendCount.fetch_add(1, std::memory_order_seq_cst);
    t_suspendAnnounced = true;
}

void CEngineThread::WaitWhileSuspended(std::chrono::nanoseconds spin) {
    std::atomic<uint32_t>& word = m_park.nSuspendCount;
    auto resumed = [&] { return (word.load(std::memory_order_acquire) & CParkWord::kCount) == 0; };
    if (spin.count() > 0 ? SpinFor(resumed, spin) : resumed())
        return;
    // The sleeping mark and the count are one word: a resume either comes before the mark
    // (seen here, no sleep) or finds it in its own exchange and wakes the futex.
    uint32_t seen =
        word.fetch_or(CParkWord::kSleeping, std::memory_order_seq_cst) | CParkWord::kSleeping;
    while ((seen & CParkWord::kCount) != 0) {
        FutexWait(word, seen);
        seen = word.load(std::memory_order_seq_cst);
    }
    word.fetch_and(CParkWord::kCount, std::memory_order_relaxed);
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
