// SPDX-License-Identifier: MIT
#include "rfc2217_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace testing_support {

namespace {
// Plays the server end of a telnet connection with the COM-PORT option, on loopback. One thread in
// Run polls the listener, the current connection and a wake pipe. Accept starts a connection with
// empty records, and Receive passes each byte to Handle, which separates data from commands,
// replies to option offers and gives finished subnegotiations to Answer. Tests send and read the
// records from their own threads, so m_mutex guards the connection, the script and the records.
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t BINARY = 0, SGA = 3, COM_PORT = 44;
}  // namespace

ScriptedRfc2217Server::ScriptedRfc2217Server() {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address has port 0, so the kernel picks a free one and getsockname tells which. If a
    // step fails, no thread is started and m_port stays 0.
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_listen, 4) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        ADD_FAILURE() << "the scripted server cannot listen: errno " << errno;
        return;
    }
    m_port = ntohs(addr.sin_port);
    // Started last, because Run uses the listener and the pipe without checking them.
    m_thread = std::thread([this] { Run(); });
}

ScriptedRfc2217Server::~ScriptedRfc2217Server() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stop = true;
    }
    // m_stop is set before the byte is written, so the thread that wakes from poll finds it on its
    // next round.
    if (m_wake[1] >= 0 && write(m_wake[1], "x", 1) < 0) {
    }
    // Join before closing: the thread may still be polling these descriptors, and after it ends
    // m_conn can be used without the mutex.
    if (m_thread.joinable())
        m_thread.join();
    if (m_conn >= 0)
        close(m_conn);
    for (int fd : {m_listen, m_wake[0], m_wake[1]})
        if (fd >= 0)
            close(fd);
}

// Replies are looked up in m_script as they are made, so a new script changes them on the current
// connection too; greeting and closeAtOnce count at the next accept.
void ScriptedRfc2217Server::setScript(Script script) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_script = std::move(script);
}

// Returns a copy, as the server's thread may be appending. The records outlast their connection,
// until Accept keeps a new one.
std::vector<uint8_t> ScriptedRfc2217Server::received() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_received;
}

std::vector<uint8_t> ScriptedRfc2217Server::receivedData() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_data;
}

std::vector<std::vector<uint8_t>> ScriptedRfc2217Server::subnegotiations() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_subs;
}

size_t ScriptedRfc2217Server::connections() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_connections;
}

bool ScriptedRfc2217Server::waitUntil(const std::function<bool(ScriptedRfc2217Server&)>& pred,
                                      std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // pred runs without the mutex, because the getters it calls lock it themselves.
    while (!pred(*this)) {
        if (std::chrono::steady_clock::now() >= end)
            return pred(*this);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The caller holds the mutex. Without a connection nothing is sent, and an error other than EINTR
// drops the rest.
void ScriptedRfc2217Server::SendLocked(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (m_conn >= 0 && done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program.
        const ssize_t n = send(m_conn, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR)
            break;
    }
}

void ScriptedRfc2217Server::sendRaw(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> guard(m_mutex);
    SendLocked(bytes);
}

void ScriptedRfc2217Server::sendData(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> escaped;
    for (const uint8_t b : bytes) {
        // A lone 255 would start a telnet command, so 65 255 goes out as 65 255 255.
        escaped.push_back(b);
        if (b == IAC)
            escaped.push_back(IAC);
    }
    sendRaw(escaped);
}

void ScriptedRfc2217Server::notifyLineState(uint8_t state) {
    // 106 is command 6, the line-state notification, plus the 100 that marks the server's side, as
    // in Answer.
    sendRaw({IAC, SB, COM_PORT, 106, state, IAC, SE});
}

void ScriptedRfc2217Server::drop() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_conn >= 0) {
        shutdown(m_conn, SHUT_RDWR);
        close(m_conn);
        m_conn = -1;
    }
    // Wakes Run, which is still polling the descriptor just closed, so that it takes up the new
    // value of m_conn.
    if (write(m_wake[1], "x", 1) < 0) {
    }
}

void ScriptedRfc2217Server::Run() {
    for (;;) {
        int conn;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_stop)
                return;
            conn = m_conn;
        }
        // poll skips negative descriptors, so a conn of -1 needs no case of its own. The mutex is
        // not held while waiting, or the tests could not send.
        pollfd fds[3] = {{m_listen, POLLIN, 0}, {conn, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0)
            continue;
        if (fds[2].revents & POLLIN) {
            char buf[64];
            // The pipe is non-blocking, so this empties it and stops; a byte left behind would
            // make every later poll return at once.
            while (read(m_wake[0], buf, sizeof buf) > 0) {
            }
            continue;  // the connection may have changed: look again
        }
        if (fds[0].revents & POLLIN)
            Accept();
        if (conn >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            Receive();
    }
}

void ScriptedRfc2217Server::Accept() {
    const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_script.closeAtOnce) {
        // A server whose device is not there: it takes the connection and ends it.
        close(fd);
        ++m_connections;
        m_changed.notify_all();
        return;
    }
    // The newest client replaces the one before it.
    if (m_conn >= 0)
        close(m_conn);
    m_conn = fd;
    ++m_connections;
    m_received.clear();
    m_data.clear();
    m_subs.clear();
    // Options are agreed anew on each connection; an old entry here would suppress the reply the
    // new client waits for.
    m_agreed.clear();
    m_state = State::Data;
    SendLocked(m_script.greeting);
    m_changed.notify_all();
}

void ScriptedRfc2217Server::Receive() {
    uint8_t buf[65536];
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_conn < 0)
        return;
    // Accept may have replaced m_conn since poll reported on the old one, so there may be nothing
    // to read; MSG_DONTWAIT keeps this from blocking with the mutex held.
    const ssize_t n = recv(m_conn, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            close(m_conn);
            m_conn = -1;
        }
        return;
    }
    m_received.insert(m_received.end(), buf, buf + n);
    // The position in a sequence lives in m_state, so a command split between two reads is still
    // understood.
    for (ssize_t i = 0; i < n; ++i)
        Handle(buf[i]);
}

// Takes one byte with the mutex held. For example, 65 255 255 66 stores 65 255 66 as data, while
// 255 251 44 passes through Iac and Option and draws the reply 255 253 44.
void ScriptedRfc2217Server::Handle(uint8_t b) {
    switch (m_state) {
        case State::Data:
            if (b == IAC)
                m_state = State::Iac;
            else
                m_data.push_back(b);
            return;
        case State::Iac:
            if (b == IAC) {
                m_data.push_back(IAC);
                m_state = State::Data;
            } else if (b == WILL || b == WONT || b == DO || b == DONT) {
                m_command = b;
                m_state = State::Option;
            } else if (b == SB) {
                m_sub.clear();
                m_state = State::Sub;
            } else {
                // Any other command is taken as two bytes long and dropped.
                m_state = State::Data;
            }
            return;
        case State::Option: {
            m_state = State::Data;
            // Agreement once per option and direction, as a well-behaved server keeps it.
            uint8_t reply = 0;
            // The refusals come before the general agreement, which would otherwise match BINARY
            // first. WONT, DONT and unknown options leave reply at 0 and get no answer.
            if (m_command == WILL && b == COM_PORT)
                reply = m_script.refuseComPort ? DONT : DO;
            else if (m_command == WILL && b == BINARY && m_script.refuseBinary)
                reply = DONT;
            else if (m_command == DO && b == BINARY && m_script.refuseBinary)
                reply = WONT;
            else if (m_command == WILL && (b == BINARY || b == SGA))
                reply = DO;
            else if (m_command == DO && (b == BINARY || b == SGA))
                reply = WILL;
            // insert reports true only for a new pair, so a repeated WILL gets no second DO and
            // the two ends cannot answer each other forever.
            if (reply != 0 && m_agreed.insert({reply, b}).second)
                SendLocked({IAC, reply, b});
            return;
        }
        case State::Sub:
            if (b == IAC)
                m_state = State::SubIac;
            else
                m_sub.push_back(b);
            return;
        case State::SubIac:
            if (b == IAC) {
                m_sub.push_back(IAC);
                m_state = State::Sub;
                return;
            }
            m_state = State::Data;
            // Two bytes at least, the option and the command, so that Answer can read sub[0].
            if (b == SE && m_sub.size() >= 2 && m_sub[0] == COM_PORT) {
                std::vector<uint8_t> sub(m_sub.begin() + 1, m_sub.end());
                m_subs.push_back(sub);
                Answer(sub);
                m_changed.notify_all();
            }
            return;
    }
}

// Runs with the mutex held. By default the client's own value is sent back, as if the setting had
// been accepted.
void ScriptedRfc2217Server::Answer(const std::vector<uint8_t>& sub) {
    const uint8_t command = sub[0];
    if (m_script.withheld.count(command))
        return;
    if (command == 5 && sub.size() > 1 && m_script.withheldControl.count(sub[1]))
        return;
    std::vector<uint8_t> value(sub.begin() + 1, sub.end());
    if (auto it = m_script.answerWith.find(command); it != m_script.answerWith.end())
        value = it->second;
    // A baud rate of 115200 arrives as 1 0 1 194 0 and is answered with 101 0 1 194 0.
    std::vector<uint8_t> answer = {IAC, SB, COM_PORT, static_cast<uint8_t>(command + 100)};
    for (const uint8_t v : value) {
        answer.push_back(v);
        if (v == IAC)
            answer.push_back(IAC);
    }
    answer.insert(answer.end(), {IAC, SE});
    SendLocked(answer);
}

}  // namespace testing_support
