// SPDX-License-Identifier: MIT
// kestrel-demo-device --play: the rate at which it plays a file back, measured from the first
// byte to the last over the terminal side of its pseudo-terminal, and whether every byte came
// exactly (1) or not (0).
//
// Usage: bench_play [path of kestrel-demo-device]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Played {
    double rate = 0;  // bytes a second
    bool exact = false;
};

Played play(const char* device, const std::string& file, const std::string& bytes, unsigned rate) {
    Played result;
    int out[2];
    if (pipe(out) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string rateText = std::to_string(rate);
    const char* argv[] = {device, "--play", file.c_str(), "--rate", rateText.c_str(), nullptr};
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, device, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        std::fprintf(stderr, "bench_play: cannot start %s\n", device);
        return result;
    }
    std::string path;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n')
        path.push_back(ch);
    close(out[0]);
    const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY);
    std::string got;
    size_t backlog = 0;
    Clock::time_point first, last;
    if (fd >= 0) {
        termios raw{};
        tcgetattr(fd, &raw);
        cfmakeraw(&raw);
        tcsetattr(fd, TCSANOW, &raw);
        // What was played before the terminal side was open waits in the line and comes with
        // the first read: the rate counts from the end of that read.
        char buf[65536];
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (got.size() < bytes.size() && Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                continue;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            const auto now = Clock::now();
            if (got.empty()) {
                first = now;
                backlog = static_cast<size_t>(n);
            }
            got.append(buf, static_cast<size_t>(n));
            last = now;
        }
        close(fd);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    result.exact = got == bytes;
    const double seconds = std::chrono::duration<double>(last - first).count();
    if (seconds > 0)
        result.rate = static_cast<double>(got.size() - backlog) / seconds;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const char* device = argc > 1 ? argv[1] : KESTREL_DEMO_DEVICE;
    char name[] = "/tmp/bench-play-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return 1;
    for (unsigned rate : {11520u, 92160u}) {
        // Five seconds of random bytes at that rate.
        std::string bytes(rate * 5, '\0');
        std::mt19937 random(rate);
        for (char& b : bytes)
            b = static_cast<char>(random());
        if (ftruncate(fd, 0) != 0 ||
            pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            return 1;
        const Played p = play(device, name, bytes, rate);
        std::printf("play_%u_rate: %.0f bytes/s\n", rate, p.rate);
        std::printf("play_%u_exact: %d\n", rate, p.exact ? 1 : 0);
        std::fflush(stdout);
    }
    close(fd);
    unlink(name);
    return 0;
}
