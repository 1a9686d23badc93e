// SPDX-License-Identifier: MIT
// The plain build's spin: none. Every hand-over looks once and then blocks, so that what the
// tests find here is the protocol's doing, not the tuning's.
#pragma once

#include <chrono>

#include "cpu_relax.h"

inline constexpr bool kPlainSync = true;

inline constexpr auto kSpinBudget = std::chrono::microseconds(4);

// One look, whatever the budget.
template <class Pred>
bool SpinFor(Pred pred, std::chrono::nanoseconds /*budget*/ = kSpinBudget) {
    return pred();
}

template <class Mutex>
void LockSpin(Mutex& mutex) {
    mutex.lock();
}
