// SPDX-License-Identifier: MIT
// The plain build's park: the suspend count under a mutex, waited for on a condition variable,
// and no placement of the woken engine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

inline constexpr auto kParkSpinBudget = std::chrono::microseconds(20);

class CParkWord {
public:
    void Reset() {
        Change([this] { m_count = 1; });
    }
    void Adopt() {}
    void Forget() {}

    uint32_t Resume() {
        uint32_t previous = 0;
        Change([&] {
            previous = m_count;
            if (m_count != 0)
                --m_count;
        });
        return previous;
    }
    void Suspend() {
        Change([this] { ++m_count; });
    }

    void WaitWhileSuspended(std::chrono::nanoseconds /*spin*/) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_count == 0; });
    }

    // Whoever stops the engine clears `run` before it resumes the engine, and every resume
    // wakes this wait, so a wait for an engine that will not park again ends too.
    void ResumeSuspended(const std::atomic<uint32_t>& run) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock,
                       [&] { return run.load(std::memory_order_seq_cst) == 0 || m_count != 0; });
        if (run.load(std::memory_order_seq_cst) == 0)
            return;
        --m_count;
        lock.unlock();
        m_changed.notify_all();
    }

private:
    template <class F>
    void Change(F change) {
        {
            std::lock_guard lock(m_mutex);
            change();
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint32_t m_count = 1;
};
