// SPDX-License-Identifier: MIT
// The waker keeps the thread it wakes off its own processor, within the mask that thread has.
#include <gtest/gtest.h>
#include <sched.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "wake_placement.h"

namespace {

std::vector<int> AllowedProcessors() {
    cpu_set_t set;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(static_cast<size_t>(c), &set))
            cpus.push_back(c);
    return cpus;
}

cpu_set_t SetOf(std::initializer_list<int> cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus)
        CPU_SET(static_cast<size_t>(c), &set);
    return set;
}

// A thread that adopts the placement, then waits to be told to end; the test changes and reads
// its mask meanwhile.
class Sleeper {
public:
    explicit Sleeper(WakePlacement& placement, const cpu_set_t* mask = nullptr,
                     bool forgetAtOnce = false) {
        m_thread = std::thread([&, mask, forgetAtOnce] {
            if (mask)
                sched_setaffinity(0, sizeof *mask, mask);
            placement.Adopt();
            if (forgetAtOnce)
                placement.Forget();
            std::unique_lock lock(m_mutex);
            m_tid = gettid();
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_end; });
            if (m_forget)
                placement.Forget();
        });
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_tid != 0; });
    }
    ~Sleeper() { End(false); }
    void End(bool forget) {
        {
            std::lock_guard lock(m_mutex);
            m_end = true;
            m_forget = forget;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    cpu_set_t Mask() const {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(m_tid, sizeof set, &set);
        return set;
    }
    pid_t Tid() const { return m_tid; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    pid_t m_tid = 0;
    bool m_end = false, m_forget = false;
    std::thread m_thread;
};

// Runs `f` on a thread of its own pinned to processor `cpu`, as a waker there would.
template <class F>
void OnProcessor(int cpu, F f) {
    std::thread([&] {
        const cpu_set_t one = SetOf({cpu});
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        f();
    }).join();
}

TEST(WakePlacement, KeepsTheWokenThreadOffTheWakersProcessorOnly) {
    const std::vector<int> cpus = AllowedProcessors();
    if (cpus.size() < 3)
        GTEST_SKIP() << "needs three processors";
    WakePlacement placement;
    Sleeper sleeper(placement);
    OnProcessor(cpus[0], [&] { placement.KeepOffCaller(); });
    cpu_set_t expected;
    sched_getaffinity(0, sizeof expected, &expected);
    CPU_CLR(static_cast<size_t>(cpus[0]), &expected);
    cpu_set_t got = sleeper.Mask();
    EXPECT_TRUE(CPU_EQUAL(&got, &expected));

    // A waker elsewhere gives the first processor back and takes its own out.
    OnProcessor(cpus[1], [&] { placement.KeepOffCaller(); });
    CPU_SET(static_cast<size_t>(cpus[0]), &expected);
    CPU_CLR(static_cast<size_t>(cpus[1]), &expected);
    got = sleeper.Mask();
    EXPECT_TRUE(CPU_EQUAL(&got, &expected));
}

TEST(WakePlacement, RespectsTheMaskTheThreadWasGiven) {
    const std::vector<int> cpus = AllowedProcessors();
    if (cpus.size() < 3)
        GTEST_SKIP() << "needs three processors";
    WakePlacement placement;

    // Allowed only the waker's processor: left as it is rather than left with none.
    const cpu_set_t only = SetOf({cpus[0]});
    Sleeper pinned(placement, &only);
    OnProcessor(cpus[0], [&] { placement.KeepOffCaller(); });
    cpu_set_t got = pinned.Mask();
    EXPECT_TRUE(CPU_EQUAL(&got, &only));
    pinned.End(true);

    // A mask changed by someone else after the adoption is the one narrowed, not widened.
    WakePlacement second;
    Sleeper sleeper(second);
    const cpu_set_t two = SetOf({cpus[1], cpus[2]});
    ASSERT_EQ(sched_setaffinity(sleeper.Tid(), sizeof two, &two), 0);
    OnProcessor(cpus[1], [&] { second.KeepOffCaller(); });
    got = sleeper.Mask();
    const cpu_set_t rest = SetOf({cpus[2]});
    EXPECT_TRUE(CPU_EQUAL(&got, &rest));
}

TEST(WakePlacement, NothingForItsOwnThreadOrOnceForgotten) {
    const std::vector<int> cpus = AllowedProcessors();
    if (cpus.size() < 2)
        GTEST_SKIP() << "needs two processors";
    cpu_set_t all;
    sched_getaffinity(0, sizeof all, &all);

    WakePlacement placement;
    placement.Adopt();
    placement.KeepOffCaller();  // the adopted thread waking itself
    cpu_set_t mine;
    sched_getaffinity(0, sizeof mine, &mine);
    EXPECT_TRUE(CPU_EQUAL(&mine, &all));
    placement.Forget();

    WakePlacement other;
    Sleeper forgotten(other, nullptr, true);
    OnProcessor(cpus[0], [&] { other.KeepOffCaller(); });
    const cpu_set_t got = forgotten.Mask();
    EXPECT_TRUE(CPU_EQUAL(&got, &all));
}

}  // namespace
