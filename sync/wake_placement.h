// SPDX-License-Identifier: MIT
// Where a thread that another thread wakes will run.
//
// Some schedulers (those of virtual machines that keep as few virtual processors awake as they
// can) start a woken thread on its waker's processor. Two threads that then hand every byte to
// each other, such as the window's thread and ttyline's reader in a receive chain, take turns
// on that one processor, and each turn is a switch through the kernel of several microseconds,
// where two processors pass the byte on a cache line in a fraction of one. So the waker keeps
// the thread it wakes off its own processor: just before the wake it narrows that thread's
// processor mask to the mask it had, without the waker's processor. A sleeping thread only has
// its mask changed, and the thread being woken cannot be running on the waker's processor,
// so no running thread is ever moved. Where the scheduler spreads woken threads anyway, the
// narrowing only rules out a processor that was busy at the time.
//
// Header only and free of Qt: ttyline wakes its engines through it, the window services wake
// the window's thread through it, and the benchmarks' hand-offs do as the window does.
#pragma once

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

class WakePlacement {
public:
    // The calling thread is the one that others will wake.
    void Adopt() {
        std::lock_guard lock(m_mutex);
        m_tid = CallerTid();
        m_known = sched_getaffinity(m_tid, sizeof m_set, &m_set) == 0;
        m_base = m_set;
        m_excluded.store(-1, std::memory_order_relaxed);
    }

    // The adopted thread is done with being woken (it alone may say so: another may have
    // adopted the placement since).
    void Forget() {
        std::lock_guard lock(m_mutex);
        if (m_tid != CallerTid())
            return;
        m_tid = 0;
        m_known = false;
    }

    // Called by a waker just before it wakes the adopted thread. Costs a couple of system
    // calls when the waker's processor differs from the last one kept clear, nothing
    // otherwise; never blocks on the adopted thread.
    void KeepOffCaller() {
        const int cpu = sched_getcpu();
        if (cpu < 0 || cpu >= CPU_SETSIZE || m_excluded.load(std::memory_order_relaxed) == cpu)
            return;
        std::unique_lock lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock() || !m_known || m_tid == 0 || m_tid == CallerTid())
            return;
        // Someone else (a user's taskset, a benchmark) may have changed the mask since: that
        // becomes the mask to narrow.
        cpu_set_t now;
        if (sched_getaffinity(m_tid, sizeof now, &now) != 0)
            return;
        if (!CPU_EQUAL(&now, &m_set))
            m_base = now;
        const auto cpuIndex = static_cast<size_t>(cpu);
        cpu_set_t wanted = m_base;
        if (CPU_ISSET(cpuIndex, &wanted))
            CPU_CLR(cpuIndex, &wanted);
        if (CPU_COUNT(&wanted) == 0)
            return;  // the waker's processor is the only one allowed
        if (!CPU_EQUAL(&wanted, &now) && sched_setaffinity(m_tid, sizeof wanted, &wanted) != 0)
            return;
        m_set = wanted;
        m_excluded.store(cpu, std::memory_order_relaxed);
    }

private:
    static pid_t CallerTid() {
        static thread_local const pid_t tid = gettid();
        return tid;
    }

    std::mutex m_mutex;
    pid_t m_tid = 0;
    bool m_known = false;
    cpu_set_t m_base{};  // the mask to narrow
    cpu_set_t m_set{};   // the mask as last seen or set
    // The processor kept clear now, so that a waker on it needs no system call.
    std::atomic<int> m_excluded{-1};
};
