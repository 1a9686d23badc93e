// SPDX-License-Identifier: MIT
// A turn that threads get in the order they asked for it.
#pragma once

#include <atomic>
#include <cstdint>

#include "futex.h"
#include "spin.h"

// A ticket lock, for the requests of one direction: however many threads keep asking, each gets
// its turn after those that asked before it. One thread that takes it again and again finds it
// free at once, with one atomic addition to take it and one to give it back, on a cache line
// that stays in its own cache. Waiters spin a few microseconds, then sleep on a futex; giving
// the turn back makes a system call only while some sleep.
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
