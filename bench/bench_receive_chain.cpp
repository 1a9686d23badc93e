// SPDX-License-Identifier: MIT
// The terminal's receive chain on a pseudo-terminal: one-byte reads with a 100 ms time-out,
// each next request issued by the requesting thread after the callback has handed it the
// byte. Prints the sustained rate from a flood, the processor cost per megabyte, the cost at
// 921600 baud (92,160 bytes/s) and on an idle line, the flood again with the terminal's
// IO_ClearCommError in every callback, and a plain 4096-byte read loop beside it; then the
// same chain on a port over RFC 2217, ser2net on loopback serving the pseudo-terminal.
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "ser2net_process.h"
#include "ttyline.h"
#include "wake_placement.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPort = 200;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

using bench::CpuSeconds;
using bench::ProcessCpu;
using bench::Pty;

int ThreadId() {
    return static_cast<int>(syscall(SYS_gettid));
}

// Puts this (requesting) thread, the feeder and every other thread (the library's engines) on
// three different processors. The scheduler tends to wake a thread on its waker's processor,
// and two threads that hand every byte to each other then share one: the pinned figures show
// the chain's own cost without that. False when fewer than three processors are available.
bool PinThreads(int feederTid) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return false;
    // Processor 0 takes most interrupts; leave it out when there are enough.
    const size_t first = CPU_COUNT(&allowed) > 3 ? 1 : 0;
    size_t cpus[3];
    size_t found = 0;
    for (size_t c = first; c < CPU_SETSIZE && found < 3; ++c)
        if (CPU_ISSET(c, &allowed))
            cpus[found++] = c;
    if (found < 3)
        return false;
    const int self = ThreadId();
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int tid = std::atoi(entry->d_name);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(tid == self ? cpus[0] : tid == feederTid ? cpus[2] : cpus[1], &one);
        sched_setaffinity(tid, sizeof one, &one);
    }
    closedir(dir);
    return true;
}

void UnpinThread() {
    cpu_set_t all;
    CPU_ZERO(&all);
    for (size_t c = 0; c < CPU_SETSIZE; ++c)
        CPU_SET(c, &all);
    sched_setaffinity(0, sizeof all, &all);
}

// Writes into the master, as fast as it drains or at a fixed rate, until told to stop.
// Records its own processor time, which is not the chain's.
class Feeder {
public:
    Feeder(int fd, double bytesPerSecond) : m_fd(fd), m_rate(bytesPerSecond) {
        m_thread = std::thread([this] { Run(); });
    }
    ~Feeder() { Stop(); }
    // Stops the feeder and returns what it wrote into the line.
    double Stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_sent.load();
    }
    int Tid() const { return m_tid.load(); }

    // The feeder thread's own processor time so far, which is not the chain's.
    double CpuSeconds() {
        clockid_t clock{};
        if (pthread_getcpuclockid(m_thread.native_handle(), &clock) != 0)
            return 0;
        return ::CpuSeconds(clock);
    }

private:
    void Run() {
        m_tid = ThreadId();
        std::vector<unsigned char> block(4096);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<unsigned char>(i * 7);
        const auto t0 = Clock::now();
        auto tick = t0;
        double sent = 0;
        while (!m_stop) {
            size_t chunk = block.size();
            if (m_rate > 0) {
                // What has come due each millisecond, as a USB adapter's 1 ms latency timer
                // hands a line's bytes on.
                tick += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(tick);
                const double due = m_rate * Seconds(Clock::now() - t0) - sent;
                if (due < 1)
                    continue;
                chunk = std::min(chunk, static_cast<size_t>(due));
            }
            pollfd p{m_fd, POLLOUT, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = write(m_fd, block.data(), chunk);
            if (n > 0)
                sent += static_cast<double>(n);
        }
        m_sent = sent;
    }

    const int m_fd;
    const double m_rate;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_tid{0};
    std::atomic<double> m_sent{0};
    std::thread m_thread;
};

// The hand-over from the callback (reader thread) to the requesting thread, as the terminal's
// posted message is: the taker spins a few microseconds with the pause instruction (a byte
// already read ahead comes that fast), then sleeps on a futex; the poster makes a system call
// only when the taker sleeps.
class Handoff {
public:
    // The taking thread, which the window's thread stands for: a wake keeps it off the
    // poster's processor, as the window's posts do.
    void Adopt() { m_placement.Adopt(); }

    void Post(int32_t length) {
        m_length.store(length, std::memory_order_relaxed);
        m_posted.fetch_add(1, std::memory_order_seq_cst);
        if (m_sleeping.load(std::memory_order_seq_cst) != 0) {
            m_placement.KeepOffCaller();
            syscall(SYS_futex, &m_posted, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
    }
    int32_t Take() {
        const uint32_t want = m_taken + 1;
        auto ready = [&] { return m_posted.load(std::memory_order_acquire) == want; };
        // As the window's wait does: the clock only after a few dozen looks.
        for (unsigned i = 0; i < 64 && !ready(); ++i)
            __builtin_ia32_pause();
        if (!ready()) {
            const auto spinEnd = Clock::now() + std::chrono::microseconds(4);
            for (unsigned i = 1; !ready(); ++i) {
                __builtin_ia32_pause();
                if ((i & 31) == 0 && Clock::now() >= spinEnd) {
                    m_sleeping.store(1, std::memory_order_seq_cst);
                    for (uint32_t seen; (seen = m_posted.load(std::memory_order_seq_cst)) != want;)
                        syscall(SYS_futex, &m_posted, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr,
                                0);
                    m_sleeping.store(0, std::memory_order_relaxed);
                }
            }
        }
        m_taken = want;
        return m_length.load(std::memory_order_relaxed);
    }

private:
    // Written by the poster only, so the taker's looks never pull the line away from it.
    alignas(64) std::atomic<uint32_t> m_posted{0};
    std::atomic<int32_t> m_length{0};
    std::atomic<uint32_t> m_sleeping{0};
    alignas(64) uint32_t m_taken = 0;  // the taker's own
    alignas(64) WakePlacement m_placement;
};

Handoff g_handoff;

int32_t OnByte(uint32_t) {
    g_handoff.Post(IO_GetInputLength());
    return 0;
}

// The terminal's callback also asks for line errors after every read.
int32_t OnByteAsking(uint32_t) {
    uint32_t errors = 0;
    COMSTAT stat{};
    IO_ClearCommError(&errors, &stat);
    g_handoff.Post(IO_GetInputLength());
    return 0;
}

struct ChainResult {
    double bytes = 0;
    double seconds = 0;
    double cpu = 0;   // the process's, the feeder's own taken out
    double lost = 0;  // fed and never read, once the line has drained
};

// The port over RFC 2217: ser2net on 127.0.0.1 serves the pseudo-terminal, with its
// configuration in a directory of its own.
struct NetworkPort {
    std::string dir;
    std::unique_ptr<testing_support::Ser2netProcess> server;

    explicit NetworkPort(const std::string& device) {
        std::string pattern = "/tmp/bench-ser2net-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        dir = pattern;
        server = std::make_unique<testing_support::Ser2netProcess>(device, dir);
        if (!server->started()) {
            std::fprintf(stderr, "cannot start ser2net: %s\n", server->error().c_str());
            std::exit(1);
        }
    }
    ~NetworkPort() {
        server.reset();
        unlink((dir + "/ser2net.yaml").c_str());
        rmdir(dir.c_str());
    }
};

// Runs the chain on the requesting thread for `duration`, with a feeder at `rate` (0: as fast
// as the chain takes bytes, below 0: none), over RFC 2217 when `network` is set.
ChainResult RunChain(double rate, Clock::duration duration, bool pinned = false,
                     IO_CALLBACK callback = OnByte, bool network = false) {
    Pty pty;
    std::unique_ptr<NetworkPort> served;
    std::string mapping = pty.path;
    if (network) {
        served = std::make_unique<NetworkPort>(pty.path);
        mapping = served->server->url();
    }
    setenv(("TTYLINE_COM" + std::to_string(kPort)).c_str(), mapping.c_str(), 1);
    if (IO_Online(kPort, 921600, IO_FLOW_NONE, NOPARITY, 8, ONESTOPBIT, 10000, 10000) != 1) {
        std::fprintf(stderr, "cannot open %s\n", mapping.c_str());
        std::exit(1);
    }
    ChainResult result;
    g_handoff.Adopt();
    {
        std::unique_ptr<Feeder> feeder;
        if (rate >= 0)
            feeder = std::make_unique<Feeder>(pty.master, rate);
        if (pinned) {
            while (feeder && feeder->Tid() == 0)
                std::this_thread::yield();
            if (!PinThreads(feeder ? feeder->Tid() : 0))
                return ChainResult{};
        }
        // Let the feeder fill the line before counting.
        double before = 0;
        for (int i = 0; i < (rate >= 0 ? 1000 : 2); ++i) {
            IO_Read(1, 100, 0, callback, 1);
            before += g_handoff.Take();
        }
        const double feederCpu0 = feeder ? feeder->CpuSeconds() : 0;
        const double cpu0 = ProcessCpu();
        const auto t0 = Clock::now();
        double bytes = 0;
        unsigned round = 0;
        for (;;) {
            IO_Read(1, 100, 0, callback, 1);
            bytes += g_handoff.Take();
            if ((++round & 255) == 0 || rate < 0) {
                if (Clock::now() - t0 >= duration)
                    break;
            }
        }
        result.seconds = Seconds(Clock::now() - t0);
        result.cpu = ProcessCpu() - cpu0;
        if (feeder)
            result.cpu -= feeder->CpuSeconds() - feederCpu0;
        result.bytes = bytes;
        if (feeder) {
            // Stopped, the feeder has written all it will; the chain reads the rest until the
            // line stays quiet for a read's time-out.
            const double fed = feeder->Stop();
            feeder.reset();
            double after = 0;
            for (int32_t got = 1; got > 0; after += got) {
                IO_Read(1, 100, 0, OnByte, 1);
                got = g_handoff.Take();
            }
            result.lost = fed - (before + bytes + after);
        }
        IO_WaitForCompletion();
    }
    IO_Offline(1);
    if (pinned)
        UnpinThread();
    return result;
}

// The same kind of pseudo-terminal read by plain 4096-byte reads.
double PlainReadRate(Clock::duration duration) {
    Pty pty;
    Feeder feeder(pty.master, 0);
    std::vector<unsigned char> buf(4096);
    const auto t0 = Clock::now();
    double bytes = 0;
    while (Clock::now() - t0 < duration) {
        pollfd p{pty.slave, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = read(pty.slave, buf.data(), buf.size());
        if (n > 0)
            bytes += static_cast<double>(n);
    }
    return bytes / Seconds(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
    using std::chrono::seconds;
    // One phase alone, for profiling: "flood", "paced", "idle" or "asking" (the flood with
    // IO_ClearCommError in the callback), with "_pinned" for the threads on processors of
    // their own; the prefix "rfc2217_" runs it over ser2net.
    std::string only = argc > 1 ? argv[1] : "";
    const bool pinned = only.size() > 7 && only.compare(only.size() - 7, 7, "_pinned") == 0;
    if (pinned)
        only.resize(only.size() - 7);
    const bool network = only.rfind("rfc2217_", 0) == 0;
    if (network)
        only.erase(0, 8);
    if (only == "flood" || only == "paced" || only == "idle" || only == "asking") {
        const double rate = only == "flood" || only == "asking" ? 0 : only == "paced" ? 92160 : -1;
        const ChainResult r =
            RunChain(rate, seconds(3), pinned, only == "asking" ? OnByteAsking : OnByte, network);
        std::printf("%s_rate: %.0f bytes/s\n", only.c_str(), r.bytes / r.seconds);
        std::printf("%s_cpu: %.2f %%\n", only.c_str(), 100.0 * r.cpu / r.seconds);
        return 0;
    }
    const ChainResult flood = RunChain(0, seconds(3));
    const double rate = flood.bytes / flood.seconds;
    std::printf("receive_chain_flood: %.0f bytes/s\n", rate);
    std::printf("receive_chain_cpu_per_mb: %.3f s/MB\n", flood.cpu / (flood.bytes / 1e6));

    const ChainResult paced = RunChain(92160, seconds(3));
    std::printf("paced_92160_rate: %.0f bytes/s\n", paced.bytes / paced.seconds);
    std::printf("paced_92160_cpu: %.2f %%\n", 100.0 * paced.cpu / paced.seconds);
    std::printf("paced_92160_cpu_per_mb: %.3f s/MB\n", paced.cpu / (paced.bytes / 1e6));

    const ChainResult idle = RunChain(-1, seconds(3));
    std::printf("idle_line_cpu: %.3f %%\n", 100.0 * idle.cpu / idle.seconds);

    const ChainResult asking = RunChain(0, seconds(3), false, OnByteAsking);
    std::printf("receive_chain_flood_asking: %.0f bytes/s\n", asking.bytes / asking.seconds);
    std::printf("receive_chain_asking_cpu_per_mb: %.3f s/MB\n", asking.cpu / (asking.bytes / 1e6));

    const ChainResult floodPinned = RunChain(0, seconds(2), true);
    if (floodPinned.seconds > 0) {
        std::printf("receive_chain_flood_pinned: %.0f bytes/s\n",
                    floodPinned.bytes / floodPinned.seconds);
        const ChainResult pacedPinned = RunChain(92160, seconds(2), true);
        std::printf("paced_92160_cpu_pinned: %.2f %%\n",
                    100.0 * pacedPinned.cpu / pacedPinned.seconds);
    }

    // The same chain on a port over RFC 2217: ser2net on loopback between the pseudo-terminal
    // and the library, which reads it through its network thread.
    const ChainResult netFlood = RunChain(0, seconds(3), false, OnByte, true);
    std::printf("rfc2217_flood: %.0f bytes/s\n", netFlood.bytes / netFlood.seconds);
    std::printf("rfc2217_cpu_per_mb: %.3f s/MB\n", netFlood.cpu / (netFlood.bytes / 1e6));
    const ChainResult netPaced = RunChain(92160, seconds(3), false, OnByte, true);
    std::printf("rfc2217_paced_92160_rate: %.0f bytes/s\n", netPaced.bytes / netPaced.seconds);
    std::printf("rfc2217_paced_92160_lost: %.0f bytes\n", netPaced.lost);
    std::printf("rfc2217_paced_92160_cpu: %.2f %%\n", 100.0 * netPaced.cpu / netPaced.seconds);
    std::printf("rfc2217_paced_92160_cpu_per_mb: %.3f s/MB\n",
                netPaced.cpu / (netPaced.bytes / 1e6));
    const ChainResult netIdle = RunChain(-1, seconds(3), false, OnByte, true);
    std::printf("rfc2217_idle_line_cpu: %.3f %%\n", 100.0 * netIdle.cpu / netIdle.seconds);

    const double plain = PlainReadRate(seconds(2));
    std::printf("plain_read_4096: %.0f bytes/s\n", plain);
    std::printf("chain_to_plain_ratio: %.4f\n", rate / plain);
    return 0;
}
