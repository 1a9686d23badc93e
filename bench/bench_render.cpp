// SPDX-License-Identifier: MIT
// Rendering throughput: 10 MB of random bytes and 10 MB of text-like bytes (a line feed every
// 60 bytes) through CTerminalView::RenderByte in modes 1, 13 and 15, with the pane shown at
// 640x400 (offscreen platform by default). Prints "name: value unit" lines; an argument
// limits the run to the figures whose names contain it ("mode15_random", "paint_cached").
#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "terminal_view.h"

namespace {

constexpr size_t kBytes = 10u * 1000 * 1000;

long PeakResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

std::vector<uint8_t> RandomBytes() {
    std::mt19937 rng(1);
    std::vector<uint8_t> bytes(kBytes);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(rng());
    return bytes;
}

std::vector<uint8_t> TextBytes() {
    std::mt19937 rng(2);
    std::vector<uint8_t> bytes(kBytes);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = i % 60 == 59 ? uint8_t('\n') : static_cast<uint8_t>(' ' + rng() % 95);
    }
    return bytes;
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

const char* g_only = nullptr;  // run only the figures whose name contains this

void Run(const char* data, const std::vector<uint8_t>& bytes, uint8_t mode) {
    const std::string name = std::string("render_mode") + std::to_string(mode) + "_" + data;
    if (g_only && name.find(g_only) == std::string::npos)
        return;
    CTerminalView view;
    view.resize(640, 400);
    view.show();
    QApplication::processEvents();
    view.SetFaceName(QStringLiteral("Courier"));
    view.m_nDisplayMode = mode;

    using Clock = std::chrono::steady_clock;
    const size_t tenth = bytes.size() / 10;
    double first = 0, last = 0;
    const auto start = Clock::now();
    for (size_t part = 0; part < 10; ++part) {
        const auto t0 = Clock::now();
        for (size_t i = part * tenth; i < (part + 1) * tenth; ++i)
            view.RenderByte(bytes[i]);
        const double s = Seconds(Clock::now() - t0);
        if (part == 0)
            first = s;
        if (part == 9)
            last = s;
    }
    const double total = Seconds(Clock::now() - start);

    // One full paint of a full pane.
    const auto p0 = Clock::now();
    view.viewport()->repaint();
    const double paint = Seconds(Clock::now() - p0);

    std::printf("%s: %.0f bytes/s\n", name.c_str(), static_cast<double>(bytes.size()) / total);
    std::printf("%s_first_tenth: %.1f ns/byte\n", name.c_str(), first * 1e9 / double(tenth));
    std::printf("%s_last_tenth: %.1f ns/byte\n", name.c_str(), last * 1e9 / double(tenth));
    std::printf("%s_full_paint: %.2f ms\n", name.c_str(), paint * 1e3);
    std::printf("%s_kept_chars: %lld chars\n", name.c_str(),
                static_cast<long long>(view.TextEnd() - view.TextStart()));
    std::fflush(stdout);
}

// Painting an 800x600 pane of hexadecimal text (mode 15, random bytes), from cell pictures and
// as text: a whole frame drawn afresh (the median of 200), and the frames of a stream at
// 92,160 bytes/s (1,475 bytes a 16 ms frame) as the pane paints them, back to back and paced,
// with the share of a core at 70 frames a second.
void PaintFrames() {
    for (const bool cached : {false, true}) {
        const std::string name = std::string("paint_") + (cached ? "cached" : "text");
        if (g_only && name.find(g_only) == std::string::npos)
            continue;
        CTerminalView view;
        view.resize(800, 600);
        view.show();
        QApplication::processEvents();
        view.SetFaceName(QStringLiteral("Courier"));
        view.SetCachedPainting(cached);
        view.m_nDisplayMode = MODE_PRINTABLE_OR_AUTO_ASCII;
        int64_t now = 0;
        view.SetFrameClock([&] { return now; });
        std::mt19937 rng(3);
        auto feed = [&](size_t bytes) {
            for (size_t i = 0; i < bytes; ++i) {
                uint8_t b = 0;
                do
                    b = static_cast<uint8_t>(rng());
                while (b == '\r');
                view.RenderByte(b);
            }
        };
        feed(20000);
        // Text from the top of the pane to its bottom: the last row at the bottom.
        view.LineScroll(-view.GetLineCount());
        const int64_t lineHeight =
            view.PosFromChar(view.TextEnd()).y() / std::max<int64_t>(1, view.GetLineCount() - 1);
        view.LineScroll(view.GetLineCount() - view.GetRect().height() / lineHeight);
        view.viewport()->repaint();

        using Clock = std::chrono::steady_clock;
        std::vector<double> full;
        for (int i = 0; i < 200; ++i) {
            const auto t0 = Clock::now();
            view.viewport()->repaint();
            full.push_back(Seconds(Clock::now() - t0));
        }
        std::sort(full.begin(), full.end());

        // The stream: a frame's bytes, then the paint the pane asks for; the frames back to
        // back, and 16 ms apart as at 70 frames a second, where the processor's caches have
        // gone cold between paints (on a shared machine, three times the cost).
        double cpuPainting = 0;
        auto stream = [&](int frames, std::chrono::milliseconds apart) {
            double painting = 0;
            cpuPainting = 0;
            for (int f = 0; f < frames; ++f) {
                feed(92160 * TextPane::kFrameMs / 1000);
                if (apart.count() > 0)
                    std::this_thread::sleep_for(apart);
                now += TextPane::kFrameMs;
                const auto t0 = Clock::now();
                const double c0 = bench::ThreadCpu();
                view.UpdateNow();
                QApplication::processEvents();
                painting += Seconds(Clock::now() - t0);
                cpuPainting += bench::ThreadCpu() - c0;
            }
            return painting / frames;
        };
        const int64_t paints0 = view.PaintCount();
        const int64_t rows0 = view.RowsDrawn();
        const double backToBack = stream(500, std::chrono::milliseconds(0));
        const double paints = double(view.PaintCount() - paints0);
        const double paced = stream(200, std::chrono::milliseconds(TextPane::kFrameMs));
        std::printf("%s_full_frame: %.3f ms\n", name.c_str(), full[full.size() / 2] * 1e3);
        std::printf("%s_stream_frame: %.3f ms\n", name.c_str(), backToBack * 1e3);
        std::printf("%s_stream_paints: %.0f\n", name.c_str(), paints);
        if (cached) {
            std::printf("%s_stream_rows_drawn: %.1f rows/frame\n", name.c_str(),
                        double(view.RowsDrawn() - rows0) / std::max(1.0, paints));
        }
        std::printf("%s_paced_frame: %.3f ms\n", name.c_str(), paced * 1e3);
        std::printf("%s_paced_70fps: %.2f %%\n", name.c_str(), paced * 70 * 100);
        std::printf("%s_paced_cpu_frame: %.3f ms\n", name.c_str(), cpuPainting / 200 * 1e3);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    if (argc > 1)
        g_only = argv[1];
    const auto random = RandomBytes();
    const auto text = TextBytes();
    for (uint8_t mode :
         {MODE_ASCII_ONLY, MODE_CHARACTERS_AND_ASCII, MODE_PRINTABLE_OR_AUTO_ASCII}) {
        Run("random", random, mode);
        Run("text", text, mode);
    }
    PaintFrames();
    std::printf("render_peak_resident: %.1f MB\n", double(PeakResidentKb()) / 1024.0);
    return 0;
}
