// SPDX-License-Identifier: MIT
// ser2net serving one device over RFC 2217 on 127.0.0.1, started and stopped by a test or a
// benchmark: its configuration is written to a directory of the caller's, and the program is
// run directly, never through a shell.
#pragma once

#include <sys/types.h>

#include <string>

namespace testing_support {

class Ser2netProcess {
public:
    static constexpr const char* kProgram = "/usr/sbin/ser2net";

    // Serves `device` (a pseudo-terminal's slave) at a free port; `dir` holds the
    // configuration. error() says why when it could not be started.
    Ser2netProcess(const std::string& device, const std::string& dir);
    ~Ser2netProcess();  // stops it and waits for it
    Ser2netProcess(const Ser2netProcess&) = delete;
    Ser2netProcess& operator=(const Ser2netProcess&) = delete;

    bool started() const { return m_pid > 0; }
    const std::string& error() const { return m_error; }
    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(m_port); }

private:
    bool Start(const std::string& device, const std::string& dir);
    void Stop();

    pid_t m_pid = -1;
    unsigned m_port = 0;
    std::string m_error;
};

}  // namespace testing_support
