// SPDX-License-Identifier: MIT
// A line that comes back: the real view on a port mapped through a link in a ports directory of
// the benchmark's own. The device goes (a pseudo-terminal's master closed; ser2net stopped) and
// comes back under a new link, five times each. Prints the processor time of the whole process
// while the device is gone, the delay from the device's going to the view's lost state, and
// the delay from its return (the new link) to the first byte shown.
//
// Usage: bench_replug   (BENCH_REPLUG_THREADS=1 adds each thread's share while the device is gone)
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "ser2net_process.h"
#include "terminal_view.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPort = 200;
constexpr int kRounds = 5;
constexpr auto kGone = std::chrono::seconds(3);

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void print(const char* name, double value, const char* unit) {
    std::printf("%s: %.6g %s\n", name, value, unit);
    std::fflush(stdout);
}

// Runs Qt's event loop until done() holds (looked at every millisecond) or the limit passes.
bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done() || Clock::now() >= end)
            loop.quit();
    });
    check.start(1);
    if (!done())
        loop.exec();
    return done();
}

// Swaps the link in whole, as ttyline-ports map does.
void link(const std::string& dir, const std::string& target) {
    const std::string entry = dir + "/COM" + std::to_string(kPort);
    const std::string temporary = entry + ".new";
    unlink(temporary.c_str());
    if (symlink(target.c_str(), temporary.c_str()) != 0 ||
        rename(temporary.c_str(), entry.c_str()) != 0) {
        std::perror("link");
        std::exit(1);
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    std::vector<double> lost, back, goneShare;
};

void report(const char* prefix, const Figures& f) {
    const std::string p = prefix;
    print((p + "_gone_cpu").c_str(), 100.0 * median(f.goneShare), "%");
    print((p + "_gone_cpu_max").c_str(),
          100.0 * *std::max_element(f.goneShare.begin(), f.goneShare.end()), "%");
    print((p + "_loss_shown_median").c_str(), median(f.lost), "ms");
    print((p + "_return_to_first_byte_median").c_str(), median(f.back), "ms");
    print((p + "_return_to_first_byte_max").c_str(),
          *std::max_element(f.back.begin(), f.back.end()), "ms");
}

// One round's common steps: the device has just gone at `goneAt`; waits for the lost state,
// measures the process while the device is gone, then brings it back through bringBack() and
// feeds a byte every 2 ms into `feed` until the view shows one.
void round(CTerminalView& view, Clock::time_point goneAt, Figures& f,
           const std::function<int()>& bringBack) {
    if (!runUntil([&] { return view.IsLineLost(); }, std::chrono::seconds(10))) {
        std::fprintf(stderr, "bench_replug: the loss was not noticed\n");
        std::exit(1);
    }
    f.lost.push_back(ms(Clock::now() - goneAt));
    const double cpu0 = bench::ProcessCpu();
    const auto byThread0 = bench::CpuByThreadName();
    const auto t0 = Clock::now();
    {
        // Nothing of the benchmark's own wakes the process meanwhile.
        QEventLoop idle;
        QTimer::singleShot(kGone, &idle, &QEventLoop::quit);
        idle.exec();
    }
    const double gone = std::chrono::duration<double>(Clock::now() - t0).count();
    f.goneShare.push_back((bench::ProcessCpu() - cpu0) / gone);
    if (getenv("BENCH_REPLUG_THREADS"))
        bench::PrintThreadShares("gone", byThread0, bench::CpuByThreadName(), gone);

    const int64_t shown = view.m_nTextEnd;
    const auto backAt = Clock::now();
    const int master = bringBack();
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        while (!stop.load()) {
            const uint8_t b = 'R';
            if (write(master, &b, 1) < 0) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const bool ok = runUntil([&] { return view.m_nTextEnd > shown; }, std::chrono::seconds(10));
    f.back.push_back(ms(Clock::now() - backAt));
    stop = true;
    feeder.join();
    if (!ok) {
        std::fprintf(stderr, "bench_replug: the line did not come back\n");
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    char dir[] = "/tmp/bench-replug-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string ports = std::string(dir) + "/ports", locks = std::string(dir) + "/locks";
    mkdir(ports.c_str(), 0700);
    mkdir(locks.c_str(), 0700);
    setenv("TTYLINE_DEVICE_DIR", ports.c_str(), 1);
    setenv("TTYLINE_LOCK_DIR", locks.c_str(), 1);
    QApplication app(argc, argv);

    CTerminalView view;
    view.setFixedSize(800, 600);
    view.show();

    {
        auto device = std::make_unique<bench::Pty>();
        link(ports, device->path);
        view.GoOnLineWithSettings(kPort, 115200, 0, 0, 8, 0);
        if (!view.m_bOnLine) {
            std::fprintf(stderr, "bench_replug: cannot open %s\n", device->path.c_str());
            return 1;
        }
        Figures f;
        for (int i = 0; i < kRounds; ++i) {
            const auto goneAt = Clock::now();
            device.reset();  // both sides closed: unplugged
            round(view, goneAt, f, [&] {
                device = std::make_unique<bench::Pty>();
                link(ports, device->path);
                return device->master;
            });
        }
        report("replug_pty", f);
        view.GoOffLine(true);
    }

    // A network port: ser2net serving a pseudo-terminal, stopped and started again (on a new
    // port, so the link changes with it).
    if (access(testing_support::Ser2netProcess::kProgram, X_OK) == 0) {
        bench::Pty line;
        auto server = std::make_unique<testing_support::Ser2netProcess>(line.path, dir);
        if (!server->started()) {
            std::fprintf(stderr, "bench_replug: %s\n", server->error().c_str());
            return 1;
        }
        link(ports, server->url());
        view.GoOnLineWithSettings(kPort, 115200, 0, 0, 8, 0);
        if (!view.m_bOnLine) {
            std::fprintf(stderr, "bench_replug: cannot open %s\n", server->url().c_str());
            return 1;
        }
        Figures f;
        for (int i = 0; i < kRounds; ++i) {
            const auto goneAt = Clock::now();
            server.reset();
            round(view, goneAt, f, [&] {
                server = std::make_unique<testing_support::Ser2netProcess>(line.path, dir);
                link(ports, server->url());
                return line.master;
            });
        }
        report("replug_rfc2217", f);
        view.GoOffLine(true);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
