// SPDX-License-Identifier: MIT
#include "pty_pair.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace testing_support {

// Creates a pseudo-terminal and plays the far end of the line through its master, with helpers
// that measure the process's threads, descriptors and processor time. The master is non-blocking,
// so send and receive wait in poll and try again. The environment variables that lead the library
// to the slave are remembered and removed on destruction.
PtyPair::PtyPair() {
    int slave = -1;
    char name[256] = {};
    if (openpty(&m_master, &slave, name, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed: errno " << errno;
        return;
    }
    termios raw{};
    tcgetattr(m_master, &raw);
    // Raw mode turns off echo, line editing and newline translation, so binary bytes pass
    // unchanged.
    cfmakeraw(&raw);
    tcsetattr(m_master, TCSANOW, &raw);
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    fcntl(m_master, F_SETFD, FD_CLOEXEC);
    m_slavePath = name;
    // Holding a slave descriptor keeps the master readable between the library's opens (with
    // no slave open the master reports EIO); it takes no lock, so the library's open still
    // succeeds.
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    m_keepSlave = slave;
}

PtyPair::~PtyPair() {
    for (const auto& var : m_mappedVars)
        unsetenv(var.c_str());
    closeMaster();
}

void PtyPair::mapAsPort(int port) {
    std::string var = "TTYLINE_COM" + std::to_string(port);
    setenv(var.c_str(), m_slavePath.c_str(), 1);
    m_mappedVars.push_back(var);
}

void PtyPair::send(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The terminal's buffer is full until the other side reads; wait for room in slices of
            // 100 ms and go on from done.
            pollfd p{m_master, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            ADD_FAILURE() << "write to master failed: errno " << errno;
            return;
        }
    }
}

void PtyPair::send(const std::string& bytes) {
    send(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

std::vector<uint8_t> PtyPair::receive(size_t count, std::chrono::milliseconds limit) {
    std::vector<uint8_t> got;
    const auto end = std::chrono::steady_clock::now() + limit;
    uint8_t buf[4096];
    while (got.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{m_master, POLLIN, 0};
        // A timeout or a signal goes back to the top, where the time left decides whether to stop.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        // Never reads past count, so extra bytes stay in the terminal for the next receive.
        ssize_t n = read(m_master, buf, std::min(sizeof buf, count - got.size()));
        if (n > 0)
            got.insert(got.end(), buf, buf + n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    return got;
}

// Closes the kept slave as well, so slave() gives -1 afterwards. Resetting both lets the
// destructor call this again without closing a descriptor number that has since been reused.
void PtyPair::closeMaster() {
    if (m_master >= 0)
        close(m_master);
    if (m_keepSlave >= 0)
        close(m_keepSlave);
    m_master = -1;
    m_keepSlave = -1;
}

double processCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // Whole seconds and microseconds are summed apart: 1 s 500000 us of user time and 0 s 250000
    // us of system time give 1.75.
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Skipping names that begin with a dot leaves out "." and ".."; a directory that cannot be opened
// counts as 0.
static int countEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

int threadCount() {
    return countEntries("/proc/self/task");
}

bool threadsAtMost(int count) {
    return waitFor([&] { return threadCount() <= count; });
}

int openDescriptorCount() {
    return countEntries("/proc/self/fd") - 1; /* opendir's own */
}

}  // namespace testing_support
