// SPDX-License-Identifier: MIT
// The plain build's turn: tickets under a mutex, waited for on a condition variable, served in
// the order they were drawn.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class CTurn {
public:
    void lock() {
        std::unique_lock lock(m_mutex);
        const uint32_t ticket = m_next++;
        m_served.wait(lock, [&] { return m_serving == ticket; });
    }
    void unlock() {
        {
            std::lock_guard lock(m_mutex);
            ++m_serving;
        }
        m_served.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_served;
    uint32_t m_next = 0;
    uint32_t m_serving = 0;
};
