// Rendering throughput: 10 MB of random bytes and 10 MB of text-like bytes (a line feed every
// 60 bytes) through CTerminalView::RenderByte in modes 1, 13 and 15, with the pane shown at
// 640x400 (offscreen platform by default). Prints "name: value unit" lines; an argument
// limits the run to the figures whose names contain it ("mode15_random").
#include <QApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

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
    std::printf("render_peak_resident: %.1f MB\n", double(PeakResidentKb()) / 1024.0);
    return 0;
}
