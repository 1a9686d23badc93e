// SPDX-License-Identifier: MIT
// A serial port on another machine, reached over TCP with the Telnet Com Port Control option
// (RFC 2217), as ser2net and console servers serve it.
//
// One network thread of the device's own owns the socket: it decodes what the server sends
// (data into the read-ahead buffer, option negotiation, the answers to the line settings, line
// state) and sends what the engines and the negotiation queue. The device's calls only look at
// these buffers under a mutex, so a byte read out of a burst costs no system call at all.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device.h"

namespace ttyline {

namespace telnet {
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t BINARY = 0, SGA = 3, COM_PORT = 44;  // and ECHO (1), always refused
}  // namespace telnet

// The option's client-to-server command codes; the server answers with code + 100.
namespace comport {
constexpr uint8_t SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4,
                  SET_CONTROL = 5, NOTIFY_LINESTATE = 6, NOTIFY_MODEMSTATE = 7,
                  FLOWCONTROL_SUSPEND = 8, FLOWCONTROL_RESUME = 9, SET_LINESTATE_MASK = 10,
                  SET_MODEMSTATE_MASK = 11;
constexpr uint8_t kAnswer = 100;
}  // namespace comport

class Rfc2217Device final : public Device {
public:
    // Connects to the server of `url` ("rfc2217://host:port") and offers the option; null when
    // the URL is malformed, the name does not resolve or no connection is made within the
    // answer time, with the reason in errno: ENOENT no such URL, EHOSTUNREACH a name that does
    // not resolve, ECONNREFUSED, ETIMEDOUT or the like from the connection. Whether the server
    // takes the port shows in the first SetState, which fails with ECONNRESET (the connection
    // closed), ECONNREFUSED (the option refused), ETIMEDOUT (no answer within the answer time)
    // or EINVAL (settings the server changed or that no port can have).
    static std::unique_ptr<Rfc2217Device> Open(const std::string& url);
    ~Rfc2217Device() override;

    Rfc2217Device(const Rfc2217Device&) = delete;
    Rfc2217Device& operator=(const Rfc2217Device&) = delete;

    bool Setup(uint32_t inQueue, uint32_t outQueue) override;
    bool SetState(const DCB& dcb) override;
    // Every count is at hand under the mutex: ClearErrorAwaiting saves nothing here.
    bool ClearError(uint32_t* errors, COMSTAT* stat) override;
    bool ReadTimed(uint8_t* buf, uint32_t n, uint32_t timeoutMs, uint32_t* moved) override;
    uint32_t ReadQueued(uint8_t* buf, uint32_t n) override;
    void WaitInput(uint32_t want, uint32_t timeoutMs) override;
    bool WriteTimed(const uint8_t* data, uint32_t n, uint32_t timeoutMs, uint32_t* moved) override;
    void InterruptRead() override;

    // The longest a connection or the server's answers are waited for: an unanswered setting
    // fails the open within this time, as a local port that refuses it does at once.
    static constexpr uint32_t kAnswerTimeoutMs = 3000;
    // Received bytes held before the network thread stops reading (TCP then holds the server
    // back), and bytes queued for sending before a write waits.
    static constexpr size_t kInLimit = 256 * 1024;
    static constexpr size_t kOutLimit = 64 * 1024;

    // For tests and the benchmark: recv() calls made so far.
    uint64_t ReceiveCalls() const { return m_recvCalls.load(std::memory_order_relaxed); }

private:
    Rfc2217Device(int socketFd, int wakeFd);

    // RFC 1143's states of one option on one side, without its queue bits: a request is never
    // answered when the option is already in the asked state, so two sides never loop.
    enum class Q : uint8_t { No, Yes, WantNo, WantYes };
    enum class Decode : uint8_t { Data, Iac, Option, Sub, SubIac };

    void Run();
    void WakeLocked();
    bool FlushLocked();
    void DecodeLocked(const uint8_t* raw, size_t n);
    void AppendDataLocked(const uint8_t* data, size_t n);
    void OptionLocked(uint8_t command, uint8_t option);
    void SubnegotiationLocked();
    void SendCommandLocked(uint8_t command, uint8_t option);
    void SendSubLocked(uint8_t command, const uint8_t* value, size_t n);
    void MarkGoneLocked();
    uint32_t TakeLocked(uint8_t* buf, uint32_t n);
    size_t InQueuedLocked() const { return m_in.size() - m_inHead; }
    size_t InLimitLocked() const { return std::max(kInLimit, m_inWant); }

    const int m_fd;
    const int m_wakeFd;  // eventfd: rouses the network thread from its poll
    std::thread m_thread;
    std::atomic<uint64_t> m_recvCalls{0};

    std::mutex m_mutex;
    std::condition_variable m_input;    // data came, or the line has gone
    std::condition_variable m_changed;  // output drained, an answer, an option, gone
    bool m_stop = false;
    bool m_gone = false;
    bool m_readPaused = false;   // the network thread waits for room in m_in
    bool m_pollingOut = false;   // the network thread waits to send: no wake needed
    bool m_wakePending = false;  // a wake is on its way
    bool m_opening = true;       // from the connection to the end of SetState's answers: the
                                 // network thread reads on past the bound (AppendDataLocked)
    bool m_interrupted = false;  // InterruptRead: the reader's wait returns

    std::vector<uint8_t> m_in;  // received data not yet read
    size_t m_inHead = 0;
    uint64_t m_receivedTotal = 0;  // data bytes received so far
    uint64_t m_receivedAsked = 0;  // ... when ClearError last reported the count
    size_t m_inWant = 0;           // a polled read waits for this many: the buffer holds them
    std::vector<uint8_t> m_out;    // encoded bytes not yet sent
    size_t m_outHead = 0;
    bool m_sendSuspended = false;  // the server asked us to hold off (FLOWCONTROL-SUSPEND)

    Decode m_decode = Decode::Data;
    bool m_afterCr = false;  // the last data byte was CR (a server not sending in binary)
    uint8_t m_command = 0;
    std::vector<uint8_t> m_sub;
    bool m_subBroken = false;  // too long, or a stray IAC in it: dropped at its IAC SE
    Q m_us[256] = {};
    Q m_him[256] = {};

    // The server's answers to the last SetState.
    struct Answers {
        bool baud = false, dataSize = false, parity = false, stopSize = false;
        bool outFlow = false;
        uint32_t baudValue = 0;
        uint8_t dataSizeValue = 0, parityValue = 0, stopSizeValue = 0, outFlowValue = 0;
    } m_answers;
    uint32_t m_lineErrors = 0;  // CE_ bits since the last ClearError
    uint32_t m_inQueue = 0;
    uint32_t m_outQueue = 0;
};

}  // namespace ttyline
