// SPDX-License-Identifier: MIT
// One step of a busy wait, for the tuned hand-overs and for the benchmarks' own waits.
#pragma once

// The pause instruction frees the core's pipeline for the thread being waited for and costs far
// less than a look at the clock or a yield (a system call).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#else
    asm volatile("" ::: "memory");
#endif
}
