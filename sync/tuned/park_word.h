// SPDX-License-Identifier: MIT
// Where an engine parks between requests, and how a requester wakes it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "futex.h"
#include "spin.h"
#include "wake_placement.h"

// An engine's park when its requester is awake. Its next request comes within its turnaround
// (a microsecond, or the few it takes to handle an answer), but a requester that the callback had
// to wake takes a wake through the kernel to come back. Spinning past that costs one spin per
// burst of input; blocking sooner costs two kernel wakes, which the pair then keeps paying burst
// after burst.
inline constexpr auto kParkSpinBudget = std::chrono::microseconds(20);

// The engine's suspend count, with the top bit set while the engine sleeps in FutexWait rather
// than spinning. One word, so a resume learns from its own exchange whether it must wake the
// engine. The owner puts it beside the engine's request fields, so a resume and the request it
// announces reach the engine as one cache line (and the engine's answer, its next suspend and
// the cleared count, go back as one). The word outlives every engine that parks on it, so a
// requester may resume through it without holding on to the engine.
struct CParkWord {
    static constexpr uint32_t kSleeping = 0x80000000u;
    static constexpr uint32_t kCount = ~kSleeping;
    std::atomic<uint32_t> nSuspendCount{1};

    // A new engine is about to park here, suspended once.
    void Reset();
    // The calling thread is the engine that parks here, and is done parking here.
    void Adopt();
    void Forget();

    // ResumeThread: lowers the suspend count and reports it as it was. A resume of an engine
    // that is running reports 0 and changes nothing.
    uint32_t Resume();
    // SuspendThread on itself (the parked engine's own thread): raises the count.
    void Suspend() { nSuspendCount.fetch_add(1, std::memory_order_seq_cst); }
    // The engine waits until its count is 0, looking for a resume for `spin` before it sleeps.
    void WaitWhileSuspended(std::chrono::nanoseconds spin);

    // Wakes the engine for the request just stored: resumes it while `run` is set, until the
    // resume finds it really suspended.
    void ResumeSuspended(const std::atomic<uint32_t>& run);

private:
    WakePlacement* Placement(bool claim);
};

namespace park_detail {

// Each park's placement: the engine parked there is kept off the processor of the requester
// that wakes it, which would otherwise, on some schedulers, find the engine started beside it
// and have to take turns with it. A few parks are ever used (one for each direction).
struct ParkPlacement {
    std::atomic<const CParkWord*> park{nullptr};
    WakePlacement placement;
};
inline std::array<ParkPlacement, 8> g_placements;

}  // namespace park_detail

inline WakePlacement* CParkWord::Placement(bool claim) {
    for (park_detail::ParkPlacement& p : park_detail::g_placements) {
        const CParkWord* owner = p.park.load(std::memory_order_acquire);
        if (owner == this)
            return &p.placement;
        if (owner == nullptr && claim) {
            if (p.park.compare_exchange_strong(owner, this, std::memory_order_acq_rel) ||
                owner == this)
                return &p.placement;
        }
    }
    return nullptr;
}

inline void CParkWord::Reset() {
    nSuspendCount.store(1, std::memory_order_relaxed);
    Placement(true);
}

inline void CParkWord::Adopt() {
    if (WakePlacement* placement = Placement(false))
        placement->Adopt();
}

inline void CParkWord::Forget() {
    if (WakePlacement* placement = Placement(false))
        placement->Forget();
}

inline uint32_t CParkWord::Resume() {
    uint32_t previous = nSuspendCount.load(std::memory_order_acquire);
    do {
        if ((previous & kCount) == 0)
            return 0;
    } while (
        !nSuspendCount.compare_exchange_weak(previous, previous - 1, std::memory_order_seq_cst));
    // No system call for an engine still spinning in its park.
    if (previous == (kSleeping | 1)) {
        if (WakePlacement* placement = Placement(false))
            placement->KeepOffCaller();
        FutexWakeOne(nSuspendCount);
    }
    return previous & kCount;
}

inline void CParkWord::WaitWhileSuspended(std::chrono::nanoseconds spin) {
    auto resumed = [&] { return (nSuspendCount.load(std::memory_order_acquire) & kCount) == 0; };
    if (spin.count() > 0 ? SpinFor(resumed, spin) : resumed())
        return;
    // The sleeping mark and the count are one word: a resume either comes before the mark
    // (seen here, no sleep) or finds it in its own exchange and wakes the futex.
    uint32_t seen = nSuspendCount.fetch_or(kSleeping, std::memory_order_seq_cst) | kSleeping;
    while ((seen & kCount) != 0) {
        FutexWait(nSuspendCount, seen);
        seen = nSuspendCount.load(std::memory_order_seq_cst);
    }
    nSuspendCount.fetch_and(kCount, std::memory_order_relaxed);
}

inline void CParkWord::ResumeSuspended(const std::atomic<uint32_t>& run) {
    // A previous count of 0: the engine is between letting go of its lock and parking itself, a
    // matter of nanoseconds unless it was preempted there; then yield to let it get on.
    auto woken = [&] { return run.load(std::memory_order_seq_cst) == 0 || Resume() != 0; };
    while (!SpinFor(woken))
        std::this_thread::yield();
}
