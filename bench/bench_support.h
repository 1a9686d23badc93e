// SPDX-License-Identifier: MIT
// What the benchmarks share: a pseudo-terminal pair in raw mode and processor clocks.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <dirent.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace bench {

// The benchmark plays the device on the master side, which is non-blocking so that a feeder
// notices when it is told to stop, also with nobody reading.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;

    Pty() {
        char name[256] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            std::perror("openpty");
            std::exit(1);
        }
        termios raw{};
        tcgetattr(master, &raw);
        cfmakeraw(&raw);
        tcsetattr(master, TCSANOW, &raw);
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        path = name;
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() {
        close(master);
        close(slave);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
};

inline double CpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A cheap clock for timing short spans often: the processor's time-stamp counter, where a look
// at the system clock costs a good part of a microsecond on some virtual machines.
inline uint64_t Ticks() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
#endif
}

inline double ProcessCpu() {
    return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
}
inline double ThreadCpu() {
    return CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

// Processor seconds so far of this process's threads, summed by thread name (the kernel's own
// nanosecond count of time on a processor, so short runs are measured as well as long ones).
inline std::map<std::string, double> CpuByThreadName() {
    std::map<std::string, double> byName;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return byName;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        double ns = 0;
        std::getline(std::ifstream(task + "/comm"), name);
        std::ifstream(task + "/schedstat") >> ns;
        byName[name] += ns / 1e9;
    }
    closedir(dir);
    return byName;
}

// What each kind of thread used between two readings, as shares of `seconds`, one figure a
// line: "<prefix>_<thread name>: <percent> %". Threads that used less than 0.005 % are left out.
inline void PrintThreadShares(const char* prefix, const std::map<std::string, double>& before,
                              const std::map<std::string, double>& after, double seconds) {
    for (const auto& [name, cpu] : after) {
        const auto was = before.find(name);
        const double used = cpu - (was == before.end() ? 0 : was->second);
        if (used / seconds < 0.00005)
            continue;
        std::string key = name;
        for (char& c : key)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        std::printf("%s_%s: %.2f %%\n", prefix, key.c_str(), 100.0 * used / seconds);
    }
}

}  // namespace bench
