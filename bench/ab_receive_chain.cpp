// SPDX-License-Identifier: MIT
// Two builds of libttyline side by side in one process, for a change whose cost is smaller
// than the spread of bench_receive_chain from run to run (which processors the host gives the
// chain's two threads moves its figures by a factor of three).
//
//     ab_receive_chain A/libttyline.so B/libttyline.so [pin] [ask] [slices]
//
// Each library is loaded with dlopen(RTLD_LOCAL), so each has its own port object and engines,
// and opens a pseudo-terminal of its own that a feeder floods. The terminal's chain of one-byte
// reads then runs on this thread against A, then B, and so on, 250 ms a slice (40 slices).
// "pin" puts this thread, the engines of both libraries and the feeders on three fixed
// processors, so that both builds run on the same pair; "ask" calls IO_ClearCommError in every
// callback, as the terminal does. Prints each build's rate and B's rate over A's; run it both
// ways round, and A against a copy of itself for the noise.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cpu_relax.h"
#include "ttyline.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Library {
    int32_t (*Online)(int32_t, uint32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t);
    int32_t (*Read)(int32_t, uint32_t, int32_t, IO_CALLBACK, uint32_t);
    int32_t (*Length)();
    int32_t (*ClearCommError)(uint32_t*, COMSTAT*);
    int32_t (*Offline)(int32_t);
    int32_t (*WaitForCompletion)();
};

template <class F>
void Find(void* handle, const char* name, F* out) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "%s: not found\n", name);
        std::exit(1);
    }
    *out = reinterpret_cast<F>(symbol);
}

Library Load(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(1);
    }
    Library l{};
    Find(handle, "IO_Online", &l.Online);
    Find(handle, "IO_Read", &l.Read);
    Find(handle, "IO_GetInputLength", &l.Length);
    Find(handle, "IO_ClearCommError", &l.ClearCommError);
    Find(handle, "IO_Offline", &l.Offline);
    Find(handle, "IO_WaitForCompletion", &l.WaitForCompletion);
    return l;
}

Library g_libraries[2];
bool g_ask = false;

// The hand-over to this thread, a pure spin, the same for both builds.
alignas(64) std::atomic<uint32_t> g_posted{0};
std::atomic<int32_t> g_length{0};

int32_t OnByte(uint32_t library) {
    if (g_ask) {
        uint32_t errors = 0;
        COMSTAT stat{};
        g_libraries[library].ClearCommError(&errors, &stat);
    }
    g_length.store(g_libraries[library].Length(), std::memory_order_relaxed);
    g_posted.fetch_add(1, std::memory_order_release);
    return 0;
}

int ThreadId() {
    return static_cast<int>(syscall(SYS_gettid));
}

void Pin(int tid, size_t cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(tid, sizeof one, &one);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: ab_receive_chain A.so B.so [pin] [ask] [slices]\n");
        return 2;
    }
    bool pin = false;
    int slices = 40;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "pin")
            pin = true;
        else if (arg == "ask")
            g_ask = true;
        else
            slices = std::max(2, std::atoi(argv[i]));
    }
    char lockDir[] = "/tmp/ab-receive-chain-XXXXXX";
    if (mkdtemp(lockDir) == nullptr)
        return 1;
    setenv("TTYLINE_LOCK_DIR", lockDir, 1);

    int masters[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        int slave = -1;
        char name[256] = {};
        if (openpty(&masters[i], &slave, name, nullptr, nullptr) != 0)
            return 1;
        termios raw{};
        tcgetattr(masters[i], &raw);
        cfmakeraw(&raw);
        tcsetattr(masters[i], TCSANOW, &raw);
        // Non-blocking, so that a feeder sees it is told to stop also when nobody reads.
        fcntl(masters[i], F_SETFL, O_NONBLOCK);
        setenv(("TTYLINE_COM" + std::to_string(200 + i)).c_str(), name, 1);
        g_libraries[i] = Load(argv[1 + i]);
        if (g_libraries[i].Online(200 + i, 921600, IO_FLOW_NONE, NOPARITY, 8, ONESTOPBIT, 10000,
                                  10000) != 1) {
            std::fprintf(stderr, "%s: cannot open %s\n", argv[1 + i], name);
            return 1;
        }
    }
    std::atomic<bool> stop{false};
    std::atomic<int> feederTids[2] = {0, 0};
    std::vector<std::thread> feeders;
    for (int i = 0; i < 2; ++i) {
        feeders.emplace_back([&, i] {
            feederTids[i] = ThreadId();
            std::vector<unsigned char> block(4096, 0x55);
            while (!stop) {
                pollfd p{masters[i], POLLOUT, 0};
                if (poll(&p, 1, 20) > 0 && write(masters[i], block.data(), block.size()) < 0)
                    std::this_thread::yield();
            }
        });
    }
    while (feederTids[0] == 0 || feederTids[1] == 0)
        std::this_thread::yield();

    uint32_t taken = 0;
    auto chainOnce = [&](int library) {
        g_libraries[library].Read(1, 100, 0, OnByte, static_cast<uint32_t>(library));
        const uint32_t want = ++taken;
        const auto limit = Clock::now() + std::chrono::seconds(10);
        for (unsigned spins = 1; g_posted.load(std::memory_order_acquire) != want; ++spins) {
            CpuRelax();
            if ((spins & 0xFFFFF) == 0 && Clock::now() > limit) {
                std::fprintf(stderr, "no callback from library %d\n", library);
                std::abort();
            }
        }
        return g_length.load(std::memory_order_relaxed);
    };
    // Both libraries' engines run once, so that their threads exist to be pinned.
    for (int library = 0; library < 2; ++library)
        for (int i = 0; i < 1000; ++i)
            chainOnce(library);
    if (pin) {
        cpu_set_t allowed;
        sched_getaffinity(0, sizeof allowed, &allowed);
        std::vector<size_t> cpus;
        for (size_t c = 1; c < CPU_SETSIZE && cpus.size() < 3; ++c)
            if (CPU_ISSET(c, &allowed))
                cpus.push_back(c);
        if (cpus.size() < 3) {
            std::fprintf(stderr, "fewer than four processors: not pinned\n");
        } else {
            const int self = ThreadId();
            DIR* tasks = opendir("/proc/self/task");
            while (dirent* entry = tasks != nullptr ? readdir(tasks) : nullptr) {
                if (entry->d_name[0] == '.')
                    continue;
                const int tid = std::atoi(entry->d_name);
                const bool feeder = tid == feederTids[0] || tid == feederTids[1];
                Pin(tid, tid == self ? cpus[0] : feeder ? cpus[2] : cpus[1]);
            }
            if (tasks != nullptr)
                closedir(tasks);
        }
    }
    double bytes[2] = {0, 0};
    double seconds[2] = {0, 0};
    for (int s = 0; s < slices; ++s) {
        const int library = s % 2;
        for (int i = 0; i < 200; ++i)
            chainOnce(library);
        const auto t0 = Clock::now();
        double got = 0;
        for (unsigned round = 1;; ++round) {
            got += chainOnce(library);
            if ((round & 1023) == 0 && Clock::now() - t0 >= std::chrono::milliseconds(250))
                break;
        }
        bytes[library] += got;
        seconds[library] += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    stop = true;
    for (auto& feeder : feeders)
        feeder.join();
    for (int library = 0; library < 2; ++library) {
        g_libraries[library].WaitForCompletion();
        g_libraries[library].Offline(1);
    }
    const double a = bytes[0] / seconds[0];
    const double b = bytes[1] / seconds[1];
    std::printf("a_rate: %.0f bytes/s\nb_rate: %.0f bytes/s\nb_over_a: %.4f\n", a, b, b / a);
    rmdir(lockDir);
    return 0;
}
