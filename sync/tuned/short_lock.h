// SPDX-License-Identifier: MIT
// The short lock that the serial library and the window services share: ttyline guards its
// read-ahead buffer and its open device with it, the window services each window's posters.
#pragma once

#include <atomic>
#include <thread>

#include "cpu_relax.h"

// A lock for a few dozen instructions at a time, or one non-blocking system call, never held
// across a wait: taking a free one is one atomic exchange and giving it back a plain store, where
// a mutex spends an atomic operation on each (and a receive chain takes several such locks for
// every byte). A waiter spins with pause, and yields once the holder has kept it a while, so a
// holder that was preempted does not cost a whole time slice of spinning.
class ShortLock {
public:
    void lock() {
        for (unsigned n = 0; m_held.exchange(true, std::memory_order_acquire);) {
            while (m_held.load(std::memory_order_relaxed)) {
                if (++n < 1024)
                    CpuRelax();
                else
                    std::this_thread::yield();
            }
        }
    }
    void unlock() { m_held.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_held{false};
};
