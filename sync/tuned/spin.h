// SPDX-License-Identifier: MIT
// The bounded spin that every tuned hand-over starts with, before it blocks.
#pragma once

#include <chrono>

#include "cpu_relax.h"

// The plain build (KESTREL_PLAIN_SYNC) has another header of this name, where it is true.
inline constexpr bool kPlainSync = false;

// How long a thread busy-waits for the other side of a hand-over before it blocks. A hand-over
// between two running threads takes well under a microsecond and a wake through the kernel tens
// of them, so a few microseconds catch every hand-over that is coming at once, and whatever
// takes longer (a byte that has not arrived, a request still being thought about) is waited
// for asleep.
inline constexpr auto kSpinBudget = std::chrono::microseconds(4);

// Spins until pred() holds (true) or the budget has passed (false). It never yields: past the
// budget the caller blocks, which hands the processor over far more surely than a yield does.
// The clock is first read after kSpinsBeforeClock looks: a hand-over between two running
// threads usually completes sooner, and a look at the clock costs as much as a cache line
// coming from another processor.
inline constexpr unsigned kSpinsBeforeClock = 64;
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

// Takes a mutex, spinning briefly first: its holder usually lets go within microseconds, and a
// sleep on the mutex costs far more.
template <class Mutex>
void LockSpin(Mutex& mutex) {
    if (!SpinFor([&mutex] { return mutex.try_lock(); }))
        mutex.lock();
}
