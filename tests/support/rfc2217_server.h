// SPDX-License-Identifier: MIT
// A scripted RFC 2217 server on 127.0.0.1, for what ser2net on a pseudo-terminal cannot show:
// the exact bytes a client sends, framing a pseudo-terminal does not keep, answers withheld or
// changed, line-state notifications, and a connection dropped under a read. It agrees to the
// option, to BINARY and to SUPPRESS-GO-AHEAD, and answers each setting with its own value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class ScriptedRfc2217Server {
public:
    // How the connections accepted from now on behave.
    struct Script {
        std::set<uint8_t> withheld;         // SET commands (1 to 11) never answered
        std::set<uint8_t> withheldControl;  // SET-CONTROL values never answered
        std::map<uint8_t, std::vector<uint8_t>> answerWith;  // command -> value answered instead
        bool refuseComPort = false;                          // DONT COM-PORT
        bool refuseBinary = false;                           // DONT and WONT BINARY
        std::vector<uint8_t> greeting;  // raw bytes sent as soon as a client connects
        bool closeAtOnce = false;  // each connection closed as soon as it is accepted (counted)
    };

    ScriptedRfc2217Server();
    ~ScriptedRfc2217Server();
    ScriptedRfc2217Server(const ScriptedRfc2217Server&) = delete;
    ScriptedRfc2217Server& operator=(const ScriptedRfc2217Server&) = delete;

    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(m_port); }
    void setScript(Script script);

    // What the client sent on the latest connection: every byte, the data with its escapes
    // undone, and each COM-PORT subnegotiation as its command code and value.
    std::vector<uint8_t> received();
    std::vector<uint8_t> receivedData();
    std::vector<std::vector<uint8_t>> subnegotiations();
    size_t connections();

    // Waits until pred(*this) holds, for at most `limit`.
    bool waitUntil(const std::function<bool(ScriptedRfc2217Server&)>& pred,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

    void sendRaw(const std::vector<uint8_t>& bytes);
    void sendData(const std::vector<uint8_t>& bytes);  // 0xFF doubled
    void notifyLineState(uint8_t state);
    // Closes the current connection; the server goes on listening for the next.
    void drop();

private:
    void Run();
    void Accept();
    void Receive();
    void Handle(uint8_t byte);
    void Answer(const std::vector<uint8_t>& sub);
    void SendLocked(const std::vector<uint8_t>& bytes);

    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    uint16_t m_port = 0;
    std::thread m_thread;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    int m_conn = -1;
    Script m_script;
    size_t m_connections = 0;
    std::vector<uint8_t> m_received, m_data;
    std::vector<std::vector<uint8_t>> m_subs;
    enum class State { Data, Iac, Option, Sub, SubIac } m_state = State::Data;
    uint8_t m_command = 0;
    std::vector<uint8_t> m_sub;
    std::set<std::pair<uint8_t, uint8_t>> m_agreed;  // (WILL or DO we sent, option)
};

}  // namespace testing_support
