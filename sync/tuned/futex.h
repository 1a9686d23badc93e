// SPDX-License-Identifier: MIT
// Sleeping on a word: the kernel's futex, which checks the word itself, so a wake that comes
// before the sleep is never lost.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

namespace futex_detail {

// The futex works on the word's own four bytes, which std::atomic<uint32_t> is.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

inline const uint32_t* Address(const std::atomic<uint32_t>& word) {
    return reinterpret_cast<const uint32_t*>(&word);
}

}  // namespace futex_detail

// Sleeps while `word` still holds `expected` (or until a spurious wake-up).
inline void FutexWait(const std::atomic<uint32_t>& word, uint32_t expected) {
    syscall(SYS_futex, futex_detail::Address(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr,
            0);
}

// As FutexWait, for at most `limit`.
inline void FutexWaitFor(const std::atomic<uint32_t>& word, uint32_t expected,
                         std::chrono::nanoseconds limit) {
    const timespec relative{static_cast<time_t>(limit.count() / 1000000000),
                            static_cast<long>(limit.count() % 1000000000)};
    syscall(SYS_futex, futex_detail::Address(word), FUTEX_WAIT_PRIVATE, expected, &relative,
            nullptr, 0);
}

// Wakes one sleeper on `word`, or all of them.
inline void FutexWakeOne(const std::atomic<uint32_t>& word) {
    syscall(SYS_futex, futex_detail::Address(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

inline void FutexWakeAll(const std::atomic<uint32_t>& word) {
    syscall(SYS_futex, futex_detail::Address(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr,
            0);
}
