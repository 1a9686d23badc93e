// SPDX-License-Identifier: MIT
#include "ser2net_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {

namespace {

// A port nobody listens on now. Another program may take it before ser2net does; the start
// then fails and is tried again with another.
unsigned FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    unsigned port = 0;
    // Binding to port 0 makes the kernel choose a free port. The number stays 0 if any step fails.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// Whether process `pid` listens on 127.0.0.1:port, from the kernel's tables: a probing
// connection would itself be a client, and ser2net would open the device for it. The socket
// must be the process's own, or another ser2net that took the port first would be taken for it.
bool Listening(pid_t pid, unsigned port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string inode;
    // The first line holds the column headings.
    std::getline(table, line);
    while (inode.empty() && std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> node;
        // State 0A is a listening socket. Its tenth column is the inode, which ties the entry to a
        // process.
        if (local == wanted && state == "0A")
            inode = node;
    }
    if (inode.empty())
        return false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    const std::string socket = "socket:[" + inode + "]";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr)
        return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        char target[64] = {};
        const std::string link = fds + "/" + entry->d_name;
        // readlink adds no terminating zero, so its length is used. Entries that are not links,
        // such as ".", fail and are passed over.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && socket == std::string(target, static_cast<size_t>(n)))
            found = true;
    }
    closedir(dir);
    return found;
}

}  // namespace

Ser2netProcess::Ser2netProcess(const std::string& device, const std::string& dir) {
    if (access(kProgram, X_OK) != 0) {
        m_error = std::string(kProgram) + " is not installed (scripts/install-deps installs it)";
        return;
    }
    // Each attempt asks FreePort again, so a port lost to another program does not spoil the next
    // try.
    for (int attempt = 0; attempt < 3 && !started(); ++attempt)
        Start(device, dir);
}

Ser2netProcess::~Ser2netProcess() {
    Stop();
}

bool Ser2netProcess::Start(const std::string& device, const std::string& dir) {
    m_port = FreePort();
    const std::string config = dir + "/ser2net.yaml";
    {
        // The inner block closes the file, and so writes it out in full, before ser2net is started
        // to read it.
        std::ofstream out(config);
        out << "connection: &kestrel\n"
               "  accepter: telnet(rfc2217),tcp,127.0.0.1,"
            << m_port
            << "\n"
               "  connector: serialdev,"
            << device
            << ",115200n81,local\n"
               "  options:\n"
               "    kickolduser: false\n";
    }
    const pid_t pid = fork();
    if (pid < 0) {
        m_error = "fork failed";
        return false;
    }
    if (pid == 0) {
        // Foreground, no UUCP lock (the pseudo-terminal is the test's own), quiet.
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        execl(kProgram, "ser2net", "-n", "-u", "-c", config.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and the buffered output
        // copied from the test program; the parent sees the child end and reports it.
        _exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (Listening(pid, m_port)) {
            // Stored only once the child listens. Until then Start itself must reap it on each way
            // out, because Stop acts on m_pid alone.
            m_pid = pid;
            return true;
        }
        int status = 0;
        // An early end, as when the port was taken in the meantime, is noticed here without
        // waiting out the 10 s.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            m_error = "ser2net ended at start";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    // Collects the killed child, which would otherwise remain as a zombie.
    waitpid(pid, nullptr, 0);
    m_error = "ser2net did not listen within 10 s";
    return false;
}

void Ser2netProcess::Stop() {
    // Also keeps kill from getting 0 or -1, which address a whole group of processes rather than
    // one.
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    int status = 0;
    // Allows 500 waits of 10 ms, about 5 s, for a normal end before SIGKILL. Whichever way it
    // ends, the child is reaped and m_pid reset, so a second call does nothing.
    for (int i = 0; i < 500; ++i) {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

}  // namespace testing_support
