// SPDX-License-Identifier: MIT
#include <atomic>
#include <chrono>

#include "device.h"

namespace ttyline {

namespace {

// Added to the clock's own milliseconds; unsigned arithmetic makes the sum wrap like a tick.
std::atomic<uint32_t> g_tickOffset{0};

uint32_t ClockMilliseconds() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<uint32_t>(static_cast<uint64_t>(ms.count()));
}

}  // namespace

uint32_t TickCount() {
    return ClockMilliseconds() + g_tickOffset.load(std::memory_order_relaxed);
}

void SetTickStart(uint32_t start) {
    g_tickOffset.store(start - ClockMilliseconds(), std::memory_order_relaxed);
}

}  // namespace ttyline
