// SPDX-License-Identifier: MIT
// kestrel-demo-device: a small instrument on a pseudo-terminal, so Kestrel can be tried without
// a serial adapter. Prints the slave's path, then plays until stopped: once a second a text
// line and a binary frame, or a text stream at a given rate, with an echo of every byte it
// receives; or a file (a raw capture) played back, once or over and over.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef KESTREL_VERSION
#define KESTREL_VERSION "0"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMaxRate = 100'000'000;
// Output the line has not taken yet; past this the device stops reading, as a busy device would.
constexpr size_t kPendingLimit = 64 * 1024;
constexpr auto kTick = std::chrono::seconds(1);
constexpr auto kSlice = std::chrono::milliseconds(10);
// The frame holds the bytes that a terminal most often mangles: NUL, BEL, BS, ESC, DEL, and
// the two ends of the upper half.
constexpr uint8_t kFrame[] = {0x00, 0x07, 0x08, 0x1B, 0x7F, 0x80, 0xFF};
constexpr size_t kStreamLine = 72;

volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) {
    g_stop = 1;
}

void PrintUsage(FILE* out) {
    std::fputs(
        "Usage: kestrel-demo-device [--rate BYTES_PER_SECOND | --quiet]\n"
        "       kestrel-demo-device --play FILE [--rate BYTES_PER_SECOND] [--loop]\n"
        "\n"
        "Opens a pseudo-terminal, prints the path of its terminal side, and plays a small\n"
        "instrument on it until stopped (Ctrl+C): once a second a text line with a counter and\n"
        "a reading, ended by CR LF, and a binary frame of the bytes 00 07 08 1B 7F 80 FF.\n"
        "Every byte received is echoed back.\n"
        "\n"
        "  --rate N   stream lines of text at N bytes per second instead (1 to 100000000)\n"
        "  --quiet    send nothing of its own, only echo\n"
        "  --play FILE  send the bytes of FILE (a raw capture) exactly, as fast as the line\n"
        "             takes them or at --rate, and nothing else; what it receives is dropped\n"
        "  --loop     with --play: start the file again at its end\n"
        "  --help     show this text\n"
        "  --version  show the version\n"
        "\n"
        "Try it with Kestrel:  TTYLINE_COM1=<printed path> kestrel\n",
        out);
}

bool ParseRate(const char* text, uint64_t* rate) {
    if (!text || !*text)
        return false;
    uint64_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > kMaxRate)
            return false;
    }
    if (value == 0)
        return false;
    *rate = value;
    return true;
}

struct Options {
    uint64_t rate = 0;  // 0: the instrument, or a file played as fast as the line takes it
    bool quiet = false;
    const char* play = nullptr;  // the file to play back
    bool loop = false;
};

// 0 to go on, else the exit status.
int ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* rateText = nullptr;
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            PrintUsage(stdout);
            return -1;
        } else if (std::strcmp(arg, "--version") == 0) {
            std::printf("kestrel-demo-device %s\n", KESTREL_VERSION);
            return -1;
        } else if (std::strcmp(arg, "--quiet") == 0) {
            options->quiet = true;
            continue;
        } else if (std::strcmp(arg, "--loop") == 0) {
            options->loop = true;
            continue;
        } else if (std::strcmp(arg, "--play") == 0 || std::strncmp(arg, "--play=", 7) == 0) {
            options->play = arg[6] == '=' ? arg + 7 : i + 1 < argc ? argv[++i] : nullptr;
            if (!options->play || !*options->play) {
                std::fprintf(stderr, "kestrel-demo-device: --play needs the name of a file\n");
                return 2;
            }
            continue;
        } else if (std::strcmp(arg, "--rate") == 0) {
            rateText = i + 1 < argc ? argv[++i] : nullptr;
        } else if (std::strncmp(arg, "--rate=", 7) == 0) {
            rateText = arg + 7;
        } else {
            std::fprintf(stderr, "kestrel-demo-device: unknown argument '%s'\n\n", arg);
            PrintUsage(stderr);
            return 2;
        }
        if (!ParseRate(rateText, &options->rate)) {
            std::fprintf(stderr,
                         "kestrel-demo-device: --rate needs a number of bytes per second from 1 "
                         "to %llu\n",
                         static_cast<unsigned long long>(kMaxRate));
            return 2;
        }
    }
    if (options->quiet && (options->rate || options->play)) {
        std::fprintf(stderr, "kestrel-demo-device: --quiet excludes --rate and --play\n");
        return 2;
    }
    if (options->loop && !options->play) {
        std::fprintf(stderr, "kestrel-demo-device: --loop needs --play\n");
        return 2;
    }
    return 0;
}

// The instrument's reading: a slow swing around 21 degrees, the same on every run.
std::string InstrumentLine(uint32_t counter) {
    const double reading = 21.0 + 2.5 * std::sin(static_cast<double>(counter) / 10.0);
    char line[64];
    std::snprintf(line, sizeof line, "#%05u T=%.2f C\r\n", counter % 100000, reading);
    return line;
}

// Appends the next `count` bytes of the stream: lines of kStreamLine bytes, a line number, a
// blank, a run of printable characters that shifts by one each line, and CR LF.
void AppendStream(std::string* out, uint64_t* position, size_t count) {
    for (size_t n = 0; n < count; ++n, ++*position) {
        const uint64_t line = *position / kStreamLine;
        const size_t column = static_cast<size_t>(*position % kStreamLine);
        char ch;
        if (column < 8) {
            uint64_t digits = line % 100'000'000;
            for (size_t d = 7; d > column; --d)
                digits /= 10;
            ch = static_cast<char>('0' + digits % 10);
        } else if (column == 8) {
            ch = ' ';
        } else if (column < kStreamLine - 2) {
            ch = static_cast<char>('!' + (line + column) % 94);
        } else {
            ch = column == kStreamLine - 2 ? '\r' : '\n';
        }
        out->push_back(ch);
    }
}

class Device {
public:
    ~Device() {
        if (m_play >= 0)
            close(m_play);
        if (m_slave >= 0)
            close(m_slave);
        if (m_master >= 0)
            close(m_master);
    }

    // Opens the pair. On failure prints why and returns false.
    bool open() {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0 ||
            ptsname_r(m_master, name, sizeof name) != 0) {
            std::fprintf(stderr, "kestrel-demo-device: cannot open a pseudo-terminal: %s\n",
                         std::strerror(errno));
            return false;
        }
        m_path = name;
        // Holding the terminal side open keeps the device side readable while no terminal
        // program has the line (with none open it reports EIO), and lets the device set raw
        // mode before anyone connects: a fresh pseudo-terminal echoes and translates, and its
        // echo would come back to the device as input.
        m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        if (m_slave < 0 || tcgetattr(m_slave, &raw) != 0) {
            std::fprintf(stderr, "kestrel-demo-device: cannot open %s: %s\n", name,
                         std::strerror(errno));
            return false;
        }
        cfmakeraw(&raw);
        tcsetattr(m_slave, TCSANOW, &raw);
        if (tcgetattr(m_master, &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(m_master, TCSANOW, &raw);
        }
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
        return true;
    }

    const std::string& path() const { return m_path; }

    // The file to play back, opened before the device so a wrong name ends the program at once.
    bool openPlay(const char* path) {
        m_play = ::open(path, O_RDONLY | O_CLOEXEC);
        if (m_play < 0) {
            std::fprintf(stderr, "kestrel-demo-device: cannot open %s: %s\n", path,
                         std::strerror(errno));
            return false;
        }
        m_playName = path;
        return true;
    }

    // Plays until a stop signal arrives. Returns the exit status.
    int run(const Options& options, const sigset_t& waitMask) {
        const auto start = Clock::now();
        auto nextTick = start;
        auto lastSlice = start;
        double credit = 0;
        uint32_t counter = 0;
        uint64_t position = 0;

        while (!g_stop) {
            const auto now = Clock::now();
            // What the line may take now: all it has room for, or at a rate the credit earned
            // since the last slice, for at most a tenth of a second, so that after the line has
            // been blocked the stream goes on at its rate instead of rushing to catch up.
            size_t due = kPendingLimit - std::min(m_pending.size(), kPendingLimit);
            if (options.rate) {
                const double elapsed = std::chrono::duration<double>(now - lastSlice).count();
                lastSlice = now;
                const double rate = static_cast<double>(options.rate);
                credit = std::min(credit + rate * elapsed, std::max(rate / 10, 1.0));
                due = std::min(static_cast<size_t>(credit), due);
                credit -= static_cast<double>(due);
            }
            if (m_play >= 0) {
                if (!readPlay(due, options.loop))
                    return 1;
            } else if (options.rate) {
                AppendStream(&m_pending, &position, due);
            } else if (!options.quiet && now >= nextTick) {
                forgetUnread();
                m_pending += InstrumentLine(counter++);
                m_pending.append(reinterpret_cast<const char*>(kFrame), sizeof kFrame);
                nextTick += kTick;
                if (nextTick <= now)
                    nextTick = now + kTick;
            }

            Clock::duration wait = std::chrono::hours(1);
            if (m_play >= 0 && !m_played && !options.rate)
                wait = m_pending.size() < kPendingLimit ? Clock::duration::zero() : wait;
            else if (m_play >= 0 && m_played)
                wait = std::chrono::hours(1);
            else if (options.rate)
                wait = kSlice;
            else if (!options.quiet)
                wait = nextTick - now;
            if (!waitForLine(wait, waitMask))
                return 1;
        }
        return 0;
    }

private:
    // Appends up to `count` bytes of the file to what is pending; at its end starts it again
    // (looping) or marks it played. False when the file cannot be read.
    bool readPlay(size_t count, bool loop) {
        while (count > 0 && !m_played) {
            char buf[65536];
            const ssize_t n = read(m_play, buf, std::min(count, sizeof buf));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                std::fprintf(stderr, "kestrel-demo-device: cannot read %s: %s\n",
                             m_playName.c_str(), std::strerror(errno));
                return false;
            }
            if (n == 0) {
                // An empty file has nothing to loop over.
                if (loop && m_playedBytes > 0 && lseek(m_play, 0, SEEK_SET) == 0) {
                    ++m_rounds;
                    continue;
                }
                m_played = true;
                std::fprintf(stderr, "kestrel-demo-device: played %llu bytes of %s; Ctrl+C stops\n",
                             static_cast<unsigned long long>(m_playedBytes), m_playName.c_str());
                break;
            }
            m_pending.append(buf, static_cast<size_t>(n));
            if (m_rounds == 0)
                m_playedBytes += static_cast<uint64_t>(n);
            count -= static_cast<size_t>(n);
        }
        return true;
    }

    // When the terminal side has taken nothing for a whole second while bytes waited, no
    // terminal has the line: they are dropped, as a real line drops what nobody receives, so a
    // terminal that connects later sees the instrument's present and not a backlog.
    void forgetUnread() {
        int queued = 0;
        if (ioctl(m_slave, FIONREAD, &queued) != 0)
            return;
        uint64_t taken = m_written - std::min<uint64_t>(m_written, static_cast<uint64_t>(queued));
        if (queued > 0 && taken == m_takenAtTick) {
            tcflush(m_slave, TCIFLUSH);
            m_pending.clear();
            taken = m_written;
        }
        m_takenAtTick = taken;
    }

    // Waits up to `wait` for the line, echoes what came and sends what is pending. False on a
    // fault of the pseudo-terminal itself.
    bool waitForLine(Clock::duration wait, const sigset_t& waitMask) {
        pollfd p{m_master, 0, 0};
        if (m_play >= 0 || m_pending.size() < kPendingLimit)
            p.events |= POLLIN;
        if (!m_pending.empty())
            p.events |= POLLOUT;
        const auto ns = std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count());
        const timespec limit{static_cast<time_t>(ns / 1'000'000'000),
                             static_cast<long>(ns % 1'000'000'000)};
        if (ppoll(&p, 1, &limit, &waitMask) < 0)
            return errno == EINTR;
        if (p.revents & POLLIN) {
            char buf[4096];
            const size_t room = m_play >= 0
                                    ? sizeof buf
                                    : kPendingLimit - std::min(m_pending.size(), kPendingLimit);
            const ssize_t n = read(m_master, buf, std::min(room, sizeof buf));
            // A file played back is all that is sent: what comes in is dropped, not echoed.
            if (n > 0 && m_play < 0)
                m_pending.append(buf, static_cast<size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return fail("read");
        }
        if ((p.revents & POLLOUT) && !m_pending.empty()) {
            const ssize_t n = write(m_master, m_pending.data(), m_pending.size());
            if (n > 0) {
                m_pending.erase(0, static_cast<size_t>(n));
                m_written += static_cast<uint64_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return fail("write");
        }
        return true;
    }

    bool fail(const char* what) {
        std::fprintf(stderr, "kestrel-demo-device: %s on the pseudo-terminal failed: %s\n", what,
                     std::strerror(errno));
        return false;
    }

    int m_master = -1;
    int m_slave = -1;
    int m_play = -1;
    std::string m_playName;
    bool m_played = false;       // the file has been sent to its end (and is not looping)
    uint64_t m_playedBytes = 0;  // the file's length, as far as read
    uint64_t m_rounds = 0;
    std::string m_path;
    std::string m_pending;
    uint64_t m_written = 0;      // bytes the line has taken from the device
    uint64_t m_takenAtTick = 0;  // of those, read by the terminal side as of the last tick
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int status = ParseOptions(argc, argv, &options))
        return status < 0 ? 0 : status;

    // The stop signals are held back except inside the wait, so none is lost between a look at
    // the flag and the wait.
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGHUP, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked, waitMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    sigprocmask(SIG_BLOCK, &blocked, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGHUP);

    Device device;
    if (options.play && !device.openPlay(options.play))
        return 1;
    if (!device.open())
        return 1;
    // The path alone on standard output, for scripts; the rest goes to standard error.
    std::printf("%s\n", device.path().c_str());
    std::fflush(stdout);
    if (options.play)
        std::fprintf(stderr, "kestrel-demo-device: playing %s%s on %s\n", options.play,
                     options.loop ? " over and over" : "", device.path().c_str());
    else if (options.rate)
        std::fprintf(stderr, "kestrel-demo-device: streaming %llu bytes/s on %s\n",
                     static_cast<unsigned long long>(options.rate), device.path().c_str());
    else
        std::fprintf(stderr, "kestrel-demo-device: %s on %s; Ctrl+C stops\n",
                     options.quiet ? "echoing" : "playing", device.path().c_str());
    return device.run(options, waitMask);
}
