// SPDX-License-Identifier: MIT
// A pseudo-terminal pair that stands in for a serial line: the test plays the device on the
// master side, and the library opens the slave through TTYLINE_COMn.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

class PtyPair {
public:
    PtyPair();  // raw master, non-blocking; fails the current test if no pty can be had
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int master() const { return m_master; }
    const std::string& slavePath() const { return m_slavePath; }
    // The test's own slave descriptor: the line settings the library set can be read through it.
    int slave() const { return m_keepSlave; }

    // Sets TTYLINE_COMn to the slave's path (and unsets it again on destruction).
    void mapAsPort(int port);

    // Writes all bytes into the master (the device sends them to the library).
    void send(const std::vector<uint8_t>& bytes);
    void send(const std::string& bytes);

    // Reads what the library wrote until `count` bytes arrived or `limit` passed.
    std::vector<uint8_t> receive(size_t count,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Closes the master: the slave side sees a hang-up.
    void closeMaster();

private:
    int m_master = -1;
    int m_keepSlave = -1;  // a slave descriptor of the test's own
    std::string m_slavePath;
    std::vector<std::string> m_mappedVars;
};

// Waits until pred() holds, polling, for at most `limit`. Returns pred()'s last value.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Processor seconds used by the whole process so far (user plus system).
double processCpuSeconds();

// Number of threads and of open descriptors of this process.
int threadCount();
int openDescriptorCount();

// Waits until the process has at most `count` threads. A joined thread can stay listed under
// /proc/self/task for a moment after the join returns, so a count taken at one instant may be one
// too high, before or after; compare with this rather than with one reading.
bool threadsAtMost(int count);

}  // namespace testing_support

#include <thread>

template <class Pred>
bool testing_support::waitFor(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
