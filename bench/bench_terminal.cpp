// SPDX-License-Identifier: MIT
// The terminal end to end: a feeder writes into the master side of a pseudo-terminal, and the
// real view and pane (shown, offscreen, fixed size) render every byte through the receive chain
// of one-byte reads. Prints the sustained rate in modes 15 and 13 (hexadecimal), the processor
// cost per megabyte, the share of a core at 921600 baud (92,160 bytes/s) and on an idle line,
// the delay from a byte's write to its being painted at 115200 baud (11,520 bytes/s), and the
// memory after 10 MB and after the whole flood, beside a plain 4096-byte reader's rate; then the
// paced shares and the floods again through the whole main window (window_...).
//
// The paced runs feed the line in 1 ms writes (one in 10 ms writes), random bytes or text with
// codes, and print each kind of thread's share of a core beside the whole.
//
// Usage: bench_terminal [megabytes of the mode-15 flood, default 200; it stops after 150 s]
//        bench_terminal PHASE   (one phase alone: paced, paced10, paced13, paced_hidden,
//                                paced_mixed, paced_mixed_hex, paced_11520, paced_11520_hex,
//                                paced_fast, paced_apart, idle, typed, send, delay, capture
//                                or window)
//        QT_QPA_PLATFORM=xcb DISPLAY=:N bench_terminal window   (the window on an X server)
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sched.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <sys/resource.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "capture_writer.h"
#include "line_writer.h"
#include "paste_thread.h"
#include "terminal_dlg.h"
#include "terminal_view.h"
#include "window_services.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPort = 201;
constexpr size_t kMB = 1u << 20;

using bench::ProcessCpu;
using bench::Pty;
using bench::ThreadCpu;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// VmHWM and VmRSS in megabytes.
std::pair<double, double> memoryMB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    double hwm = 0, rss = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            hwm = std::atof(line.c_str() + 6) / 1024.0;
        if (line.rfind("VmRSS:", 0) == 0)
            rss = std::atof(line.c_str() + 6) / 1024.0;
    }
    return {hwm, rss};
}

// Writes all bytes, waiting for room.
void writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= size_t(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            std::perror("write");
            return;
        } else {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }
}

void print(const char* name, double value, const char* unit) {
    std::printf("%s: %.6g %s\n", name, value, unit);
    std::fflush(stdout);
}

double plainReaderRate(size_t total) {
    Pty pty;
    std::vector<uint8_t> chunk(65536, 'x');
    const auto start = Clock::now();
    std::thread feeder([&] {
        for (size_t done = 0; done < total; done += chunk.size())
            writeAll(pty.master, chunk.data(), std::min(chunk.size(), total - done));
    });
    uint8_t buf[4096];
    size_t got = 0;
    while (got < total) {
        const ssize_t n = read(pty.slave, buf, sizeof buf);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    const double elapsed = seconds(Clock::now() - start);
    feeder.join();
    return double(got) / elapsed;
}

double ticksPerSecond() {
    static const double rate = [] {
        const auto t0 = Clock::now();
        const uint64_t c0 = bench::Ticks();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return double(bench::Ticks() - c0) / seconds(Clock::now() - t0);
    }();
    return rate;
}

// The view with hooks on its painting and on its receive chain's messages: the delay
// measurement needs the moment bytes are really on screen, and the paced cost's parts need
// what the UI thread spends where.
class BenchView : public CTerminalView {
public:
    using CTerminalView::CTerminalView;
    std::function<void()> onPainted;
    // Paints so far and the UI thread's processor time in them.
    size_t paints = 0;
    double paintCpu = 0;
    // The UI thread's processor time taking messages (rendering, asking for the next byte and
    // waiting for it), of which painting at line feeds; messages, and each message's
    // handling timed (rendering and the request for the next byte) when no paint came in it.
    double dispatchCpu = 0, paintCpuInDispatch = 0;
    uint64_t messages = 0, sampled = 0, sampledTicks = 0;
    // A paced run ends as soon as its last byte is rendered, without a timer of the
    // benchmark's own waking this thread while it is measured.
    QEventLoop* quitLoop = nullptr;
    int64_t quitAtTextEnd = 0;

protected:
    void paintEvent(QPaintEvent* e) override {
        const double t0 = ThreadCpu();
        CTerminalView::paintEvent(e);
        const double used = ThreadCpu() - t0;
        paintCpu += used;
        if (inDispatch)
            paintCpuInDispatch += used;
        ++paints;
        if (onPainted)
            onPainted();
    }
    // The view's own dispatch, with the timing.
    bool event(QEvent* e) override {
        if (e->type() != WindowWakeEventType())
            return CTerminalView::event(e);
        const double t0 = ThreadCpu();
        inDispatch = true;
        DispatchWindowMessages(GetSafeHwnd(), [this](const WindowMessage& msg) {
            if (msg.message == WM_CHAR) {
                OnChar(static_cast<unsigned>(msg.wParam), 1, static_cast<unsigned>(msg.lParam));
                return;
            }
            if (msg.message != WM_SERIAL_RECEIVE)
                return;
            // Every message is timed: a burst's two messages (its first byte, then the rest)
            // differ a hundredfold, so a sample of every n-th would see only one kind.
            ++messages;
            const size_t paints0 = paints;
            const uint64_t c0 = bench::Ticks();
            OnSerialReceive(msg.wParam, msg.lParam);
            const uint64_t c1 = bench::Ticks();
            if (paints == paints0) {
                ++sampled;
                sampledTicks += c1 - c0;
            }
        });
        inDispatch = false;
        dispatchCpu += ThreadCpu() - t0;
        if (quitLoop && m_nTextEnd >= quitAtTextEnd)
            quitLoop->quit();
        return true;
    }

private:
    bool inDispatch = false;
};

// Runs Qt's event loop until done() holds, looking every 5 ms (or, given the view, until the
// view's text reaches textEnd).
void runUntil(const std::function<bool()>& done, BenchView* view = nullptr, int64_t textEnd = 0) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done())
            loop.quit();
    });
    // With the view watching for the text's end, the timer only backs it up.
    check.start(view ? 500 : 5);
    if (view) {
        view->quitLoop = &loop;
        view->quitAtTextEnd = textEnd;
    }
    if (!done())
        loop.exec();
    if (view)
        view->quitLoop = nullptr;
}

void runFor(std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    runUntil([&] { return Clock::now() >= end; });
}

// The bytes a run feeds, repeated as often as needed, and the text length each prefix renders
// to, so that progress can be read off the view's text end. Random bytes leave out the carriage
// return, which in mode 15 moves the caret instead of writing; the mixed stream is text with
// codes: numbered lines of 45 printable characters and eight other bytes (no backspace, tab,
// escape, line feed or carriage return among them), each ending in CR LF.
enum class StreamKind { Random, Mixed };

struct Flood {
    std::vector<uint8_t> pattern;   // repeated as often as needed
    std::vector<int64_t> endAfter;  // text length after pattern[0..i]
    int64_t TextEndAfter(size_t bytes) const {
        if (bytes == 0)
            return 0;
        const size_t passes = (bytes - 1) / pattern.size();
        const size_t rest = (bytes - 1) % pattern.size();
        return int64_t(passes) * endAfter.back() + endAfter[rest];
    }
};

std::vector<uint8_t> mixedText(size_t size) {
    std::vector<uint8_t> others;
    for (int b = 0; b < 256; ++b)
        if (b < 8 || b == 11 || b == 12 || (b >= 14 && b < 32 && b != 27) || b >= 127)
            others.push_back(uint8_t(b));
    std::vector<uint8_t> out;
    for (size_t line = 0; out.size() < size; ++line) {
        char number[16];
        std::snprintf(number, sizeof number, "%08zu ", line);
        out.insert(out.end(), number, number + 9);
        for (size_t j = 0; j < 45; ++j)
            out.push_back(uint8_t(0x20 + (line + j) % 95));
        for (size_t j = 0; j < 8; ++j)
            out.push_back(others[(line * 8 + j) % others.size()]);
        out.push_back('\r');
        out.push_back('\n');
    }
    return out;  // whole lines, so that the stream repeats seamlessly
}

// Text positions a byte adds in a mode with backspace handling off, hexadecimal (a carriage
// return in mode 15 moves the caret to the line's start, and the line feed after it lands at
// the end).
int cellLength(uint8_t b, uint8_t mode) {
    const bool printable = (b >= 32 && b <= 126) || b == 9 || b == 10;
    switch (mode) {
        case MODE_ASCII_ONLY:
            return 4;
        case MODE_CHARACTERS_AND_ASCII:
            return 5;
        default:
            return b == '\r' ? 0 : printable ? 1 : 4;
    }
}

Flood makeFlood(uint8_t mode, StreamKind kind = StreamKind::Random) {
    Flood f;
    if (kind == StreamKind::Mixed) {
        f.pattern = mixedText(kMB);
    } else {
        std::mt19937 random(77);
        f.pattern.resize(kMB);
        for (uint8_t& b : f.pattern) {
            do
                b = uint8_t(random());
            while (b == '\r');
        }
    }
    int64_t end = 0;
    for (uint8_t b : f.pattern) {
        end += cellLength(b, mode);
        f.endAfter.push_back(end);
    }
    return f;
}

// Writes `size` bytes of the repeated pattern from stream offset `at`.
void writeRing(int fd, const std::vector<uint8_t>& pattern, size_t at, size_t size) {
    while (size > 0) {
        const size_t from = at % pattern.size();
        const size_t n = std::min(size, pattern.size() - from);
        writeAll(fd, pattern.data() + from, n);
        at += n;
        size -= n;
    }
}

struct FloodResult {
    size_t bytes = 0;
    double rate = 0, cpuPerMB = 0;
    std::pair<double, double> memAt10{}, memAtEnd{};
};

// Floods until `total` bytes or `limit` have passed, then waits until every byte written is
// rendered.
FloodResult flood(BenchView& view, int master, uint8_t mode, size_t total,
                  std::chrono::seconds limit) {
    view.m_nDisplayMode = mode;
    const Flood f = makeFlood(mode);
    const int64_t base = view.m_nTextEnd;
    std::atomic<double> feederCpu{0};
    std::atomic<size_t> written{0};
    std::atomic<bool> stop{false}, finished{false};
    const double cpu0 = ProcessCpu();
    const auto start = Clock::now();
    std::thread feeder([&] {
        const double t0 = ThreadCpu();
        constexpr size_t kChunk = 65536;
        while (!stop.load() && written.load() < total) {
            const size_t at = written.load() % f.pattern.size();
            const size_t n = std::min({kChunk, f.pattern.size() - at, total - written.load()});
            writeAll(master, f.pattern.data() + at, n);
            written.fetch_add(n);
        }
        feederCpu = ThreadCpu() - t0;
        finished = true;
    });
    FloodResult r;
    const int64_t at10 = base + f.TextEndAfter(std::min(total, 10 * kMB));
    bool marked10 = false;
    runUntil([&] {
        if (!marked10 && view.m_nTextEnd >= at10) {
            r.memAt10 = memoryMB();
            marked10 = true;
        }
        if (Clock::now() - start >= limit)
            stop = true;
        // The feeder may be in the middle of a chunk that only the terminal can take.
        return finished.load() && view.m_nTextEnd >= base + f.TextEndAfter(written.load());
    });
    const double elapsed = seconds(Clock::now() - start);
    feeder.join();
    const double cpu = ProcessCpu() - cpu0 - feederCpu.load();
    r.bytes = written.load();
    r.memAtEnd = memoryMB();
    r.rate = double(r.bytes) / elapsed;
    r.cpuPerMB = cpu / (double(r.bytes) / double(kMB));
    return r;
}

// The window-services hand-off alone: another thread posts, the UI thread takes the message
// and answers through a flag, the thread posts the next once it sees the answer.
class PingTarget : public QObject {
public:
    PingTarget() : hWnd(CreateWindowHandle(this)) {}
    ~PingTarget() override { DestroyWindowHandle(hWnd); }
    bool event(QEvent* e) override {
        if (e->type() != WindowWakeEventType())
            return QObject::event(e);
        DispatchWindowMessages(hWnd, [this](const WindowMessage& m) {
            answer.store(m.wParam, std::memory_order_release);
        });
        return true;
    }
    HWND hWnd;
    std::atomic<uintptr_t> answer{0};
};

double handoffRoundTripNs(size_t rounds) {
    PingTarget target;
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    std::thread pinger([&] {
        for (uintptr_t i = 1; i <= rounds; ++i) {
            PostToWindow(target.hWnd, WM_USER + 1, i, 0);
            while (target.answer.load(std::memory_order_acquire) != i) {
            }
        }
        done = true;
    });
    runUntil([&] { return done.load(); });
    pinger.join();
    return seconds(Clock::now() - start) * 1e9 / double(rounds);
}

// Memory of the view and pane rendering bytes directly, without the line: the pane's bounded
// history is what keeps it flat.
std::pair<std::pair<double, double>, std::pair<double, double>> directMemory(size_t total) {
    CTerminalView view;
    view.setFixedSize(800, 600);
    view.show();
    view.m_bCanBackspace = false;
    const Flood f = makeFlood(MODE_PRINTABLE_OR_AUTO_ASCII);
    std::pair<double, double> at10{};
    for (size_t i = 0; i < total; ++i) {
        view.RenderByte(f.pattern[i % f.pattern.size()]);
        if ((i & 0xFFFF) == 0)
            QApplication::processEvents();
        if (i + 1 == 10 * kMB)
            at10 = memoryMB();
    }
    QApplication::processEvents();
    return {at10, memoryMB()};
}

// How a paced run feeds the line: the rate, the interval between writes (1 ms is what a
// full-speed USB adapter delivers; 10 ms hands the terminal ten times fewer, larger bursts) and
// the stream.
struct Pace {
    double bytesPerSecond = 92160;
    std::chrono::microseconds tick{1000};
    StreamKind kind = StreamKind::Random;
};

// Share of a core that the terminal (not the feeder) uses at a paced rate in a display mode.
// Also prints, on lines of their own named after `label`, each kind of thread's share, the
// paints a second, and the UI thread's share split into painting, rendering (with the request
// for the next byte), waiting for the next byte and the rest (Qt's own events and timers).
double pacedShare(BenchView& view, int master, uint8_t mode, const Pace& pace,
                  std::chrono::seconds span, const char* label) {
    view.m_nDisplayMode = mode;
    const Flood f = makeFlood(mode, pace.kind);
    const int64_t base = view.m_nTextEnd;
    const auto tick = pace.tick;
    const double ticksPerSecondOfFeed = 1e6 / double(tick.count());
    const size_t perTick = std::max<size_t>(1, size_t(pace.bytesPerSecond / ticksPerSecondOfFeed));
    const size_t total = perTick * size_t(span / tick);
    std::atomic<double> feederCpu{0};
    const auto threads0 = bench::CpuByThreadName();
    const size_t paints0 = view.paints;
    const double paintCpu0 = view.paintCpu;
    const int64_t rowsDrawn0 = view.RowsDrawn();
    const double dispatch0 = view.dispatchCpu, paintInDispatch0 = view.paintCpuInDispatch;
    const uint64_t messages0 = view.messages, sampled0 = view.sampled, ticks0 = view.sampledTicks;
    const double cpu0 = ProcessCpu();
    const auto start = Clock::now();
    std::thread feeder([&] {
        pthread_setname_np(pthread_self(), "feeder");
        const double t0 = ThreadCpu();
        auto next = Clock::now();
        for (size_t done = 0; done < total; done += perTick) {
            writeRing(master, f.pattern, done, perTick);
            next += tick;
            std::this_thread::sleep_until(next);
        }
        feederCpu = ThreadCpu() - t0;
    });
    const int64_t expected = f.TextEndAfter(total);
    runUntil([&] { return view.m_nTextEnd >= base + expected; }, &view, base + expected);
    const double elapsed = seconds(Clock::now() - start);
    feeder.join();
    auto threads = bench::CpuByThreadName();
    threads.erase("feeder");
    bench::PrintThreadShares(label, threads0, threads, elapsed);
    const double painting = (view.paintCpu - paintCpu0) / elapsed;
    const double dispatch =
        (view.dispatchCpu - dispatch0 - (view.paintCpuInDispatch - paintInDispatch0)) / elapsed;
    const uint64_t sampled = view.sampled - sampled0;
    const double rendering = sampled == 0 ? 0
                                          : double(view.sampledTicks - ticks0) / double(sampled) *
                                                double(view.messages - messages0) /
                                                ticksPerSecond() / elapsed;
    auto used = [](const std::map<std::string, double>& m, const char* name) {
        const auto it = m.find(name);
        return it == m.end() ? 0.0 : it->second;
    };
    const double ui = used(threads, "bench_terminal") - used(threads0, "bench_terminal");
    std::printf("%s_paints: %.0f /s\n", label, double(view.paints - paints0) / elapsed);
    std::printf("%s_painting: %.2f %%\n", label, 100.0 * painting);
    if (view.paints > paints0) {
        std::printf("%s_rows_drawn: %.1f rows/paint\n", label,
                    double(view.RowsDrawn() - rowsDrawn0) / double(view.paints - paints0));
    }
    std::printf("%s_rendering: %.2f %%\n", label, 100.0 * rendering);
    std::printf("%s_waiting: %.2f %%\n", label, 100.0 * (dispatch - rendering));
    std::printf("%s_ui_other: %.2f %%\n", label, 100.0 * (ui / elapsed - dispatch - painting));
    return (ProcessCpu() - cpu0 - feederCpu.load()) / elapsed;
}

// The share of a core that the terminal uses with the line open and silent; each kind of
// thread's share on lines of their own, named after `label`.
double idleShare(std::chrono::seconds span, const char* label = "idle_cpu") {
    const auto threads0 = bench::CpuByThreadName();
    const double cpu0 = ProcessCpu();
    const auto start = Clock::now();
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
    const double elapsed = seconds(Clock::now() - start);
    bench::PrintThreadShares(label, threads0, bench::CpuByThreadName(), elapsed);
    return (ProcessCpu() - cpu0) / elapsed;
}

// Delay from each byte's write to the paint that first shows it.
std::pair<double, double> paintDelay(BenchView& view, int master, double bytesPerSecond,
                                     std::chrono::seconds span) {
    view.m_nDisplayMode = MODE_PRINTABLE_OR_AUTO_ASCII;
    const size_t total = size_t(bytesPerSecond * double(span.count()));
    std::vector<std::atomic<int64_t>> written(total);
    std::vector<double> delays;
    delays.reserve(total);
    const int64_t base = view.m_nTextEnd;
    size_t shown = 0;
    view.onPainted = [&] {
        const auto now = Clock::now().time_since_epoch().count();
        const auto end = size_t(std::min<int64_t>(view.m_nTextEnd - base, int64_t(total)));
        for (; shown < end; ++shown)
            delays.push_back(double(now - written[shown].load(std::memory_order_relaxed)) / 1e6);
    };
    std::thread feeder([&] {
        const auto gap = std::chrono::nanoseconds(int64_t(1e9 / bytesPerSecond));
        auto next = Clock::now();
        for (size_t i = 0; i < total; ++i) {
            // Printable bytes, one text position each, with a line every 80.
            const uint8_t b = (i % 81 == 80) ? uint8_t('\n') : uint8_t('a' + i % 26);
            written[i].store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
            writeAll(master, &b, 1);
            next += gap;
            std::this_thread::sleep_until(next);
        }
    });
    runUntil([&] { return shown >= total; });
    feeder.join();
    view.onPainted = nullptr;
    std::sort(delays.begin(), delays.end());
    if (delays.empty())
        return {0, 0};
    return {delays[delays.size() / 2],
            delays[std::min(delays.size() - 1, delays.size() * 99 / 100)]};
}

// A file sent through the paste's path to a device that drains the line at once: the rate the
// line writer reaches and the share of a core it costs (the drainer's own share left out).
void sendScenario(BenchView& view, int master, size_t total) {
    std::atomic<bool> stop{false};
    std::atomic<size_t> received{0};
    std::atomic<double> drainerCpu{0};
    std::thread drainer([&] {
        pthread_setname_np(pthread_self(), "drainer");
        const double t0 = ThreadCpu();
        std::vector<uint8_t> buf(65536);
        while (!stop.load()) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = read(master, buf.data(), buf.size());
            if (n > 0)
                received += size_t(n);
        }
        drainerCpu = ThreadCpu() - t0;
    });
    const double cpu0 = ProcessCpu();
    const auto start = Clock::now();
    size_t given = 0;
    const auto paste = view.StartStream([&](uint8_t* buf, size_t max) {
        const size_t n = std::min(max, total - given);
        for (size_t i = 0; i < n; ++i)
            buf[i] = uint8_t(given + i);
        given += n;
        return n;
    });
    // At most 20 s: a slow path is measured on what it sent by then.
    const auto end = start + std::chrono::seconds(20);
    runUntil([&] { return received.load() >= total || Clock::now() >= end; });
    const double elapsed = seconds(Clock::now() - start);
    paste->Cancel();
    runUntil([&] { return !paste->IsRunning() && view.LineWriter().Pending() == 0; });
    stop = true;
    drainer.join();
    paste->Wait();
    print("send_file_rate", double(received.load()) / elapsed, "B/s");
    print("send_file_cpu", 100.0 * (ProcessCpu() - cpu0 - drainerCpu.load()) / elapsed, "%");
}

// The delay from a typed byte (the view's SendByte, which hands it to IO_Writen) to its arrival
// on the device side, while the chain's read waits for the line: bytes 5-25 ms apart.
void typedScenario(BenchView& view, int master, size_t count) {
    std::vector<double> delays;
    std::mt19937 random(5);
    for (size_t i = 0; i < count; ++i) {
        runFor(std::chrono::milliseconds(5 + random() % 21));
        const auto start = Clock::now();
        view.SendByte('a' + int(i % 26));
        uint8_t b = 0;
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                break;
            if (read(master, &b, 1) == 1)
                break;
        }
        delays.push_back(seconds(Clock::now() - start) * 1e3);
    }
    std::sort(delays.begin(), delays.end());
    print("typed_to_line_median", delays[delays.size() / 2], "ms");
    print("typed_to_line_p99", delays[delays.size() * 99 / 100], "ms");
    print("typed_to_line_max", delays.back(), "ms");
}

// A paced run of 5 s in a display mode, the pane shown or hidden (as in a minimised window,
// which paints nothing).
struct PacedPhase {
    const char* alias;  // the phase's name on the command line
    const char* label;  // its figure's name
    uint8_t mode;
    bool hidden;
    Pace pace;
};

using std::chrono::microseconds;
constexpr microseconds k1ms{1000}, k10ms{10000};
// The view's phases; the window runs the mixed ones (and the 10 ms one) as well.
const PacedPhase kPacedPhases[] = {
    {"paced",
     "paced_92160_cpu",
     MODE_PRINTABLE_OR_AUTO_ASCII,
     false,
     {92160, k1ms, StreamKind::Random}},
    {"paced10",
     "paced_92160_10ms_cpu",
     MODE_PRINTABLE_OR_AUTO_ASCII,
     false,
     {92160, k10ms, StreamKind::Random}},
    {"paced13",
     "paced_92160_mode13_cpu",
     MODE_CHARACTERS_AND_ASCII,
     false,
     {92160, k1ms, StreamKind::Random}},
    {"paced_hidden",
     "paced_92160_hidden_cpu",
     MODE_PRINTABLE_OR_AUTO_ASCII,
     true,
     {92160, k1ms, StreamKind::Random}},
    {"paced_mixed",
     "paced_92160_mixed_text_cpu",
     MODE_PRINTABLE_OR_AUTO_ASCII,
     false,
     {92160, k1ms, StreamKind::Mixed}},
    {"paced_mixed_hex",
     "paced_92160_mixed_hex_cpu",
     MODE_ASCII_ONLY,
     false,
     {92160, k1ms, StreamKind::Mixed}},
    {"paced_11520",
     "paced_11520_mixed_text_cpu",
     MODE_PRINTABLE_OR_AUTO_ASCII,
     false,
     {11520, k1ms, StreamKind::Mixed}},
    {"paced_11520_hex",
     "paced_11520_mixed_hex_cpu",
     MODE_ASCII_ONLY,
     false,
     {11520, k1ms, StreamKind::Mixed}},
    {"paced_fast",
     "paced_1200000_mixed_text_cpu",
     MODE_PRINTABLE_OR_AUTO_ASCII,
     false,
     {1200000, k1ms, StreamKind::Mixed}},
};

void pacedScenario(BenchView& view, int master, const PacedPhase& phase, const char* prefix = "") {
    const std::string label = std::string(prefix) + phase.label;
    if (phase.hidden)
        view.hide();
    const double share =
        pacedShare(view, master, phase.mode, phase.pace, std::chrono::seconds(5), label.c_str());
    print(label.c_str(), 100.0 * share, "%");
    if (phase.hidden) {
        view.show();
        runFor(std::chrono::milliseconds(100));
    }
}

// The delay from a byte's write to the paint that shows it, at 115200 baud.
void delayScenario(BenchView& view, int master) {
    const auto [median, p99] = paintDelay(view, master, 11520, std::chrono::seconds(5));
    print("on_screen_11520_median", median, "ms");
    print("on_screen_11520_p99", p99, "ms");
}

// A capture running into a file of a fresh directory while fn runs; the file goes afterwards.
template <class Fn>
auto withCapture(BenchView& view, CaptureForm form, Fn fn) {
    char dir[] = "/tmp/bench-capture-XXXXXX";
    if (!mkdtemp(dir))
        std::exit(1);
    const std::string path =
        std::string(dir) + (form == CaptureForm::Log ? "/line.log" : "/line.bin");
    int error = 0;
    auto capture = CaptureWriter::Start(path, form, nullptr, &error);
    if (!capture) {
        std::fprintf(stderr, "bench_terminal: cannot capture to %s: %s\n", path.c_str(),
                     std::strerror(error));
        std::exit(1);
    }
    view.SetCapture(capture.get());
    auto result = fn();
    view.SetCapture(nullptr);
    if (capture->Stop() != 0)
        std::fprintf(stderr, "bench_terminal: the capture failed\n");
    unlink(path.c_str());
    rmdir(dir);
    return result;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A capture must not slow the chain: floods in mode 15 with a raw capture running and without,
// alternated so that the machine's drift falls on both alike; and the paced rate's cost with a
// log capture (which formats every burst) against the same without.
void captureScenario(BenchView& view, int master) {
    constexpr int kRounds = 5;
    const Pace kPaced{92160, k1ms, StreamKind::Random};
    std::vector<double> plain, captured;
    for (int round = 0; round < kRounds; ++round) {
        plain.push_back(
            flood(view, master, MODE_PRINTABLE_OR_AUTO_ASCII, 32 * kMB, std::chrono::seconds(20))
                .rate);
        captured.push_back(withCapture(view, CaptureForm::Raw, [&] {
            return flood(view, master, MODE_PRINTABLE_OR_AUTO_ASCII, 32 * kMB,
                         std::chrono::seconds(20))
                .rate;
        }));
    }
    print("flood_nocapture_median", median(plain), "bytes/s");
    print("flood_capture_raw_median", median(captured), "bytes/s");
    std::printf("flood_capture_ratio: %.3f\n", median(captured) / median(plain));
    view.EraseAll();
    std::vector<double> pacedPlain, pacedLog;
    for (int round = 0; round < 3; ++round) {
        pacedPlain.push_back(pacedShare(view, master, MODE_PRINTABLE_OR_AUTO_ASCII, kPaced,
                                        std::chrono::seconds(5), "paced_92160_nocapture_cpu"));
        pacedLog.push_back(withCapture(view, CaptureForm::Log, [&] {
            return pacedShare(view, master, MODE_PRINTABLE_OR_AUTO_ASCII, kPaced,
                              std::chrono::seconds(5), "paced_92160_capture_log_cpu");
        }));
    }
    print("paced_92160_nocapture_cpu_median", 100.0 * median(pacedPlain), "%");
    print("paced_92160_capture_log_cpu", 100.0 * median(pacedLog), "%");
}

// Reopens the line so that the engines, which take their creator's processor mask, may run
// anywhere but processor 0, then keeps this (the UI) thread on processor 0.
bool placeApart(BenchView& view) {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 2)
        return false;
    cpu_set_t engines;
    CPU_ZERO(&engines);
    for (long c = 1; c < n && c < CPU_SETSIZE; ++c)
        CPU_SET(static_cast<size_t>(c), &engines);
    if (sched_setaffinity(0, sizeof engines, &engines) != 0)
        return false;
    view.GoOnLineWithSettings(kPort, 921600, 0, 0, 8, 0);
    cpu_set_t ui;
    CPU_ZERO(&ui);
    CPU_SET(0, &ui);
    if (sched_setaffinity(0, sizeof ui, &ui) != 0)
        return false;
    runFor(std::chrono::milliseconds(300));
    return view.m_bOnLine;
}

// The paced shares and the floods again through the whole main window, shown (panel, keypad,
// menu, title; the pane at the size the window gives it): the window must cost the terminal
// nothing while bytes arrive. COM1, which the window opens as it starts, is the benchmark's
// pseudo-terminal.
void mainWindowScenario(const Pty& pty) {
    // Any processor again, after the figures taken apart: the engines take their creator's mask.
    cpu_set_t all;
    CPU_ZERO(&all);
    for (long c = 0; c < sysconf(_SC_NPROCESSORS_ONLN) && c < CPU_SETSIZE; ++c)
        CPU_SET(static_cast<size_t>(c), &all);
    sched_setaffinity(0, sizeof all, &all);
    setenv("TTYLINE_COM1", pty.path.c_str(), 1);
    CTerminalDlg::s_pfnCreateTerminalView = [](QWidget* parent) -> CTerminalView* {
        return new BenchView(parent);
    };
    CTerminalDlg dlg;
    CTerminalDlg::s_pfnCreateTerminalView = nullptr;
    dlg.m_args = {"bench_terminal"};
    dlg.OnInitDialog();
    dlg.show();
    auto& view = static_cast<BenchView&>(*dlg.m_terminal);
    view.m_bCanBackspace = false;
    view.GoOnLineWithSettings(1, 921600, 0, 0, 8, 0);
    dlg.RefreshControls();
    if (!view.m_bOnLine) {
        std::fprintf(stderr, "bench_terminal: the window cannot open %s\n", pty.path.c_str());
        return;
    }
    runFor(std::chrono::milliseconds(300));
    print("window_pane_width", view.width(), "px");
    print("window_pane_height", view.height(), "px");
    print("window_idle_cpu", 100.0 * idleShare(std::chrono::seconds(3), "window_idle_cpu"), "%");
    for (const PacedPhase& phase : kPacedPhases)
        if (phase.pace.kind == StreamKind::Mixed || phase.pace.tick == k10ms)
            pacedScenario(view, pty.master, phase, "window_");
    for (const auto& [mode, name] :
         {std::pair{MODE_PRINTABLE_OR_AUTO_ASCII, "window_render_mode15_hex"},
          std::pair{MODE_CHARACTERS_AND_ASCII, "window_render_mode13_hex"}}) {
        const FloodResult r = flood(view, pty.master, mode, 32 * kMB, std::chrono::seconds(20));
        print(name, r.rate, "bytes/s");
        print((std::string(name) + "_cpu").c_str(), r.cpuPerMB, "s/MB");
    }
    view.GoOffLine(true);
    // The display modes changed above would make the window's exit steps ask where to save
    // the settings, and wait for an answer that never comes.
    view.SnapshotSettings();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only =
        argc > 1 && !std::isdigit(static_cast<unsigned char>(argv[1][0])) ? argv[1] : "";
    const size_t floodMB =
        argc > 1 && only.empty() ? size_t(std::max(11, std::atoi(argv[1]))) : 200;
    // Offscreen unless told otherwise: QT_QPA_PLATFORM=xcb with DISPLAY set runs the same
    // figures on an X server (Xvfb), as a user's window is drawn. Offscreen, the window stands
    // on a desktop-sized screen, as the tests' windows do.
    setenv("QT_QPA_PLATFORM", "offscreen:configfile=" KESTREL_OFFSCREEN_SCREEN, 0);
    // The window's remembered size lives in the configuration folder: a fresh one, so the
    // window's figures are for its default size whoever runs them.
    struct EmptyFolder {
        char path[40] = "/tmp/bench_terminal-config-XXXXXX";
        ~EmptyFolder() { rmdir(path); }
    } config;
    if (mkdtemp(config.path))
        setenv("XDG_CONFIG_HOME", config.path, 1);
    QApplication app(argc, argv);
    std::printf("platform: %s\n", qPrintable(QGuiApplication::platformName()));

    if (only.empty()) {
        print("plain_4096_reader", plainReaderRate(256 * kMB), "bytes/s");
        print("winsvc_handoff_roundtrip", handoffRoundTripNs(1000000), "ns");
    }

    Pty pty;
    setenv(("TTYLINE_COM" + std::to_string(kPort)).c_str(), pty.path.c_str(), 1);

    BenchView view;
    view.setFixedSize(800, 600);
    view.show();
    view.m_chBase = 'x';
    view.m_bCanBackspace = false;
    view.GoOnLineWithSettings(kPort, 921600, 0, 0, 8, 0);
    if (!view.m_bOnLine) {
        std::fprintf(stderr, "bench_terminal: cannot open %s\n", pty.path.c_str());
        return 1;
    }
    runFor(std::chrono::milliseconds(300));
    // One phase alone, for profiling and for alternated runs: a paced phase by its alias
    // ("paced", "paced10", "paced13", "paced_hidden", "paced_mixed", ...), "paced_apart",
    // "idle" (10 s), "typed", "delay", "send", "capture" or "window" (the main window's figures).
    if (!only.empty()) {
        if (only == "paced_apart" && !placeApart(view))
            return 1;
        if (only == "capture") {
            captureScenario(view, pty.master);
        } else if (only == "window") {
            view.GoOffLine(true);
            mainWindowScenario(pty);
        } else if (only == "delay") {
            delayScenario(view, pty.master);
        } else if (only == "send") {
            sendScenario(view, pty.master, 2 * kMB);
        } else if (only == "typed") {
            typedScenario(view, pty.master, 300);
        } else if (only == "idle") {
            print("idle_cpu", 100.0 * idleShare(std::chrono::seconds(10)), "%");
        } else if (only == "paced_apart") {
            pacedScenario(view, pty.master, kPacedPhases[0], "apart_");
        } else {
            const auto phase = std::find_if(std::begin(kPacedPhases), std::end(kPacedPhases),
                                            [&](const PacedPhase& p) { return only == p.alias; });
            if (phase == std::end(kPacedPhases)) {
                std::fprintf(stderr, "bench_terminal: no phase %s\n", only.c_str());
                return 2;
            }
            pacedScenario(view, pty.master, *phase);
        }
        view.GoOffLine(true);
        return 0;
    }

    print("idle_cpu", 100.0 * idleShare(std::chrono::seconds(3)), "%");
    for (const PacedPhase& phase : kPacedPhases)
        pacedScenario(view, pty.master, phase);
    delayScenario(view, pty.master);
    typedScenario(view, pty.master, 300);
    sendScenario(view, pty.master, 2 * kMB);

    const FloodResult m13 =
        flood(view, pty.master, MODE_CHARACTERS_AND_ASCII, 64 * kMB, std::chrono::seconds(20));
    print("render_mode13_hex", m13.rate, "bytes/s");
    print("render_mode13_hex_cpu", m13.cpuPerMB, "s/MB");

    const FloodResult m15 = flood(view, pty.master, MODE_PRINTABLE_OR_AUTO_ASCII, floodMB * kMB,
                                  std::chrono::seconds(150));
    print("render_mode15_hex", m15.rate, "bytes/s");
    print("render_mode15_hex_cpu", m15.cpuPerMB, "s/MB");
    print("memory_after_10MB_hwm", m15.memAt10.first, "MB");
    print("memory_after_10MB_rss", m15.memAt10.second, "MB");
    const std::string reached = "memory_after_" + std::to_string(m15.bytes / kMB) + "MB";
    print((reached + "_hwm").c_str(), m15.memAtEnd.first, "MB");
    print((reached + "_rss").c_str(), m15.memAtEnd.second, "MB");
    captureScenario(view, pty.master);

    // The same figures with the UI thread and ttyline's engines on separate processors, where a
    // desktop kernel puts them: some virtual machines' schedulers place a woken thread beside
    // its waker, and a hand-off between two threads sharing one processor costs microseconds.
    if (placeApart(view)) {
        pacedScenario(view, pty.master, kPacedPhases[0], "apart_");
        const FloodResult apart = flood(view, pty.master, MODE_PRINTABLE_OR_AUTO_ASCII, 64 * kMB,
                                        std::chrono::seconds(20));
        print("render_mode15_hex_apart", apart.rate, "bytes/s");
        print("render_mode15_hex_apart_cpu", apart.cpuPerMB, "s/MB");
    }
    view.GoOffLine(true);
    mainWindowScenario(pty);

    const auto [direct10, direct200] = directMemory(200 * kMB);
    print("direct_render_memory_after_10MB_rss", direct10.second, "MB");
    print("direct_render_memory_after_200MB_rss", direct200.second, "MB");
    print("direct_render_memory_after_200MB_hwm", direct200.first, "MB");
    return 0;
}
