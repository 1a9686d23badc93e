// SPDX-License-Identifier: MIT
// The plain build's sleep on a word: one mutex and one condition variable for every word. The
// waker changes the word before it wakes, and the wake takes the mutex, so a sleeper that saw
// the old value is already waiting when the wake comes and none is lost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace futex_detail {

inline std::mutex g_mutex;
inline std::condition_variable g_changed;

}  // namespace futex_detail

inline void FutexWait(const std::atomic<uint32_t>& word, uint32_t expected) {
    std::unique_lock lock(futex_detail::g_mutex);
    if (word.load(std::memory_order_seq_cst) == expected)
        futex_detail::g_changed.wait(lock);
}

inline void FutexWaitFor(const std::atomic<uint32_t>& word, uint32_t expected,
                         std::chrono::nanoseconds limit) {
    std::unique_lock lock(futex_detail::g_mutex);
    if (word.load(std::memory_order_seq_cst) == expected)
        futex_detail::g_changed.wait_for(lock, limit);
}

// Every sleeper looks at its own word again: waking one wakes all.
inline void FutexWakeAll(const std::atomic<uint32_t>& /*word*/) {
    { std::lock_guard lock(futex_detail::g_mutex); }
    futex_detail::g_changed.notify_all();
}

inline void FutexWakeOne(const std::atomic<uint32_t>& word) {
    FutexWakeAll(word);
}
