// SPDX-License-Identifier: MIT
// Helpers for the device tests: a temporary directory, an environment variable set for one
// scope, and a child process that holds a port the way another program would.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "device_posix.h"
#include "pty_pair.h"

namespace device_test {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ttyline-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            m_path = pattern;
        else
            ADD_FAILURE() << "mkdtemp failed";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    bool empty() const { return std::filesystem::is_empty(m_path); }

private:
    std::string m_path;
};

// Sets (or, given nullopt, unsets) a variable and restores its old value at scope end.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
        if (const char* old = getenv(m_name.c_str()))
            m_old = old;
        if (value)
            setenv(m_name.c_str(), value->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    ~ScopedEnv() {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

inline std::string ReadFile(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A forked child that runs `hold` (async-signal-safe calls only), reports that it holds,
// and stays until released.
class ChildHolder {
public:
    explicit ChildHolder(const std::function<bool()>& hold,
                         const std::function<void()>& unhold = {}) {
        int ready[2], release[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            close(release[1]);
            const char ok = hold() ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1)
                _exit(1);
            char c;
            while (read(release[0], &c, 1) > 0) {
            }
            if (unhold)
                unhold();
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        m_release = release[1];
        char ok = 'n';
        if (read(ready[0], &ok, 1) != 1 || ok != 'y')
            ADD_FAILURE() << "child could not hold";
        close(ready[0]);
    }
    ~ChildHolder() { Release(); }
    ChildHolder(const ChildHolder&) = delete;
    ChildHolder& operator=(const ChildHolder&) = delete;

    pid_t pid() const { return m_pid; }
    void Release() {
        if (m_release >= 0)
            close(m_release);
        m_release = -1;
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_release = -1;
};

// The PID of a process that has just ended.
// A process number that is gone, and whose four bytes do not also read as a text PID (a
// binary lock file of it must name only the dead process).
inline pid_t DeadPid() {
    for (;;) {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        waitpid(pid, nullptr, 0);
        const int low = pid & 0xFF;
        if (!(low >= '0' && low <= '9') && low != ' ' && low != '\t')
            return pid;
    }
}

}  // namespace device_test

namespace device_test {

// A pseudo-terminal mapped as COM42, with lock files going to a directory of the test's own.
class PtyPortTest : public ::testing::Test {
protected:
    static constexpr uint8_t kPort = 42;

    PtyPortTest() : m_lockEnv("TTYLINE_LOCK_DIR", m_locks.path()) { m_pty.mapAsPort(kPort); }

    std::unique_ptr<ttyline::PosixDevice> OpenPty() {
        return ttyline::PosixDevice::Open(m_pty.slavePath());
    }
    std::string LockFilePath() const {
        return m_locks.file(ttyline::LockFileName(m_pty.slavePath()));
    }

    TempDir m_locks;
    ScopedEnv m_lockEnv;
    testing_support::PtyPair m_pty;
};

// The device-control block that IO_Online composes for these line settings.
inline DCB LineDcb(uint32_t baud, int flow = IO_FLOW_NONE, uint8_t parity = NOPARITY,
                   uint8_t byteSize = 8, uint8_t stopBits = ONESTOPBIT) {
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = baud;
    dcb.fBinary = 1;
    dcb.fParity = parity != NOPARITY;
    dcb.fOutxCtsFlow = flow == IO_FLOW_HARDWARE;
    dcb.fDtrControl = flow == IO_FLOW_HARDWARE ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
    dcb.fTXContinueOnXoff = flow != IO_FLOW_SOFTWARE;
    dcb.fOutX = flow == IO_FLOW_SOFTWARE;
    dcb.fInX = flow == IO_FLOW_SOFTWARE;
    dcb.fRtsControl = flow == IO_FLOW_HARDWARE ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.ByteSize = byteSize;
    dcb.Parity = parity;
    dcb.StopBits = stopBits;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

}  // namespace device_test
