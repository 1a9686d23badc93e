// SPDX-License-Identifier: MIT
#include "device_rfc2217.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "port_map.h"

namespace ttyline {

namespace {

using Clock = std::chrono::steady_clock;
using namespace telnet;

// A non-blocking connect that ends by the deadline.
int ConnectBy(const addrinfo& ai, Clock::time_point deadline) {
    const int fd =
        socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0)
        return -1;
    if (connect(fd, ai.ai_addr, ai.ai_addrlen) == 0)
        return fd;
    int err = errno;
    if (err == EINPROGRESS) {
        err = ETIMEDOUT;
        for (;;) {
            pollfd p{fd, POLLOUT, 0};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            const int rc = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc > 0) {
                int soError = 0;
                socklen_t len = sizeof soError;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0)
                    return fd;
                err = soError != 0 ? soError : ECONNREFUSED;
            }
            break;
        }
    }
    close(fd);
    errno = err;
    return -1;
}

// The option's codes for the DCB's parity (none, odd, even, mark, space) and stop bits.
constexpr uint8_t kParityCode[] = {1, 2, 3, 4, 5};
constexpr uint8_t kStopCode[] = {1, 3, 2};  // one, one and a half, two

// SET-CONTROL values.
constexpr uint8_t kOutFlowNone = 1, kOutFlowXonXoff = 2, kOutFlowHardware = 3;
constexpr uint8_t kDtrOn = 8, kDtrOff = 9, kRtsOn = 11, kRtsOff = 12;
constexpr uint8_t kInFlowNone = 14, kInFlowXonXoff = 15, kInFlowHardware = 16;

// NOTIFY-LINESTATE bits that are line errors.
constexpr uint8_t kLineOverrun = 0x02, kLineParity = 0x04, kLineFraming = 0x08, kLineBreak = 0x10;
constexpr uint8_t kLineErrorMask = kLineOverrun | kLineParity | kLineFraming | kLineBreak;

bool WeOffer(uint8_t option) {
    return option == COM_PORT || option == BINARY || option == SGA;
}
bool WeWant(uint8_t option) {
    return option == BINARY || option == SGA;
}

}  // namespace

std::unique_ptr<Rfc2217Device> Rfc2217Device::Open(const std::string& url) {
    std::string host, service;
    if (!ParseNetworkPort(url, &host, &service)) {
        errno = ENOENT;  // no URL of a port: no device by that name
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) {
        errno = EHOSTUNREACH;  // the name does not resolve
        return nullptr;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    int fd = -1;
    int err = ETIMEDOUT;
    for (const addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = ConnectBy(*ai, deadline);
        if (fd < 0)
            err = errno;
    }
    freeaddrinfo(list);
    if (fd < 0) {
        errno = err;
        return nullptr;
    }
    // Small packets are the rule on a terminal line: one keystroke is one segment.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    std::unique_ptr<Rfc2217Device> device(new Rfc2217Device(fd, wake));
    {
        std::lock_guard<std::mutex> guard(device->m_mutex);
        // The server answers DO COM-PORT (or refuses); binary both ways keeps every byte value
        // as it is, and without go-ahead the line is full duplex.
        for (const uint8_t option : {COM_PORT, BINARY, SGA}) {
            device->m_us[option] = Q::WantYes;
            device->SendCommandLocked(WILL, option);
            if (WeWant(option)) {
                device->m_him[option] = Q::WantYes;
                device->SendCommandLocked(DO, option);
            }
        }
    }
    try {
        device->m_thread = std::thread([raw = device.get()] { raw->Run(); });
    } catch (...) {
        errno = EAGAIN;
        return nullptr;
    }
    pthread_setname_np(device->m_thread.native_handle(), "ttyline-net");
    return device;
}

Rfc2217Device::Rfc2217Device(int socketFd, int wakeFd) : m_fd(socketFd), m_wakeFd(wakeFd) {}

Rfc2217Device::~Rfc2217Device() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stop = true;
        WakeLocked();
    }
    if (m_thread.joinable())
        m_thread.join();
    close(m_wakeFd);
    close(m_fd);
}

void Rfc2217Device::WakeLocked() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t rc = write(m_wakeFd, &one, sizeof one);
}

void Rfc2217Device::MarkGoneLocked() {
    m_gone = true;
    m_out.clear();
    m_outHead = 0;
    m_changed.notify_all();
    m_input.notify_all();
    WakeLocked();
}

// Sends what the kernel takes now; true when nothing is left queued (or the line has gone).
bool Rfc2217Device::FlushLocked() {
    while (!m_gone && m_outHead < m_out.size()) {
        const ssize_t w = send(m_fd, m_out.data() + m_outHead, m_out.size() - m_outHead,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) {
            m_outHead += static_cast<size_t>(w);
            m_changed.notify_all();
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Keep the queue from growing at its front while a long write goes on.
            if (m_outHead > kOutLimit && m_outHead * 2 > m_out.size()) {
                m_out.erase(m_out.begin(), m_out.begin() + static_cast<ptrdiff_t>(m_outHead));
                m_outHead = 0;
            }
            return false;
        }
        MarkGoneLocked();
    }
    m_out.clear();
    m_outHead = 0;
    return true;
}

void Rfc2217Device::Run() {
    std::vector<uint8_t> raw(64 * 1024);
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop && !m_gone) {
        const bool wantIn = m_opening || InQueuedLocked() < InLimitLocked();
        m_readPaused = !wantIn;
        const bool wantOut = m_outHead < m_out.size();
        m_pollingOut = wantOut;
        m_wakePending = false;
        const bool quickAck = m_opening;
        lock.unlock();
        // A socket asked for nothing is left out of the poll: its hang-up would be reported
        // again and again while the reader has no room for what it holds.
        pollfd fds[2] = {
            {(wantIn || wantOut) ? m_fd : -1,
             static_cast<short>((wantIn ? POLLIN : 0) | (wantOut ? POLLOUT : 0)), 0},
            {m_wakeFd, POLLIN, 0},
        };
        const int rc = poll(fds, 2, -1);
        if (rc > 0 && (fds[1].revents & POLLIN)) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = read(m_wakeFd, &count, sizeof count);
        }
        ssize_t got = -2;
        if (rc > 0 && wantIn && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            m_recvCalls.fetch_add(1, std::memory_order_relaxed);
            got = recv(m_fd, raw.data(), raw.size(), MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                got = -2;
            // While the open waits for answers, each is acknowledged at once: a server that
            // sends its answers one small segment at a time (Nagle) otherwise waits out our
            // delayed acknowledgement, some 40 ms, for every further one.
            if (quickAck) {
                const int one = 1;
                setsockopt(m_fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            }
        }
        lock.lock();
        if (got > 0) {
            const size_t before = InQueuedLocked();
            DecodeLocked(raw.data(), static_cast<size_t>(got));
            if (InQueuedLocked() > before) {
                m_receivedTotal += InQueuedLocked() - before;
                m_input.notify_all();
            }
        } else if (got != -2) {
            // The server closed the connection or it broke: the device has gone. What was
            // received before stays readable.
            MarkGoneLocked();
            break;
        }
        FlushLocked();
    }
}

void Rfc2217Device::SendCommandLocked(uint8_t command, uint8_t option) {
    // A server that keeps asking and never reads gets no more answers than the queue holds.
    if (m_out.size() - m_outHead >= 2 * kOutLimit)
        return;
    m_out.insert(m_out.end(), {IAC, command, option});
}

void Rfc2217Device::SendSubLocked(uint8_t command, const uint8_t* value, size_t n) {
    m_out.insert(m_out.end(), {IAC, SB, COM_PORT, command});
    for (size_t i = 0; i < n; ++i) {
        m_out.push_back(value[i]);
        if (value[i] == IAC)
            m_out.push_back(IAC);
    }
    m_out.insert(m_out.end(), {IAC, SE});
}

// While the open waits for the server's answers the network thread reads on past the
// read-ahead's bound, since the answers may come behind any amount of port data: the data is
// kept for the first reads up to the bound, and what would go beyond it is dropped and
// reported as an input overrun (CE_RXOVER). Once on line, the bound holds the server back.
void Rfc2217Device::AppendDataLocked(const uint8_t* data, size_t n) {
    size_t keep = n;
    if (m_opening) {
        const size_t queued = InQueuedLocked();
        const size_t room = queued < InLimitLocked() ? InLimitLocked() - queued : 0;
        if (n > room) {
            keep = room;
            m_lineErrors |= CE_RXOVER;
        }
    }
    m_in.insert(m_in.end(), data, data + keep);
}

void Rfc2217Device::DecodeLocked(const uint8_t* raw, size_t n) {
    size_t i = 0;
    while (i < n) {
        switch (m_decode) {
            case Decode::Data: {
                if (m_him[BINARY] != Q::Yes) {
                    // A server that would not send in binary sends a lone CR as CR NUL.
                    const uint8_t b = raw[i++];
                    if (b == IAC) {
                        m_decode = Decode::Iac;
                    } else if (!(m_afterCr && b == 0)) {
                        AppendDataLocked(&b, 1);
                    }
                    m_afterCr = b == '\r';
                    break;
                }
                // Runs of plain data go into the buffer in one piece.
                const void* iac = std::memchr(raw + i, IAC, n - i);
                const size_t end =
                    iac ? static_cast<size_t>(static_cast<const uint8_t*>(iac) - raw) : n;
                AppendDataLocked(raw + i, end - i);
                i = end;
                if (i < n) {
                    m_decode = Decode::Iac;
                    ++i;
                }
                break;
            }
            case Decode::Iac: {
                const uint8_t b = raw[i++];
                if (b == IAC) {
                    AppendDataLocked(&b, 1);
                    m_decode = Decode::Data;
                } else if (b == WILL || b == WONT || b == DO || b == DONT) {
                    m_command = b;
                    m_decode = Decode::Option;
                } else if (b == SB) {
                    m_sub.clear();
                    m_subBroken = false;
                    m_decode = Decode::Sub;
                } else {
                    m_decode = Decode::Data;  // NOP, GA, DM and the like carry nothing here
                }
                break;
            }
            case Decode::Option:
                OptionLocked(m_command, raw[i++]);
                m_decode = Decode::Data;
                break;
            case Decode::Sub: {
                const uint8_t b = raw[i++];
                if (b == IAC) {
                    m_decode = Decode::SubIac;
                } else if (m_sub.size() < 64) {
                    m_sub.push_back(b);
                } else {
                    m_subBroken = true;  // no answer of the option is this long
                }
                break;
            }
            case Decode::SubIac: {
                const uint8_t b = raw[i];
                if (b == IAC) {
                    ++i;
                    if (m_sub.size() < 64)
                        m_sub.push_back(IAC);
                    m_decode = Decode::Sub;
                } else if (b == SE) {
                    ++i;
                    if (!m_subBroken)
                        SubnegotiationLocked();
                    m_decode = Decode::Data;
                } else if (b > SE) {
                    // A command (NOP to DONT, or a new SB): the server broke the subnegotiation
                    // off without its IAC SE. It ends here, unused, and the command is handled
                    // as after any IAC, so that none of its bytes reaches the data.
                    m_decode = Decode::Iac;
                } else {
                    // IAC and a byte that is no command: the subnegotiation is no sound one.
                    // It runs on to its IAC SE and is dropped there.
                    ++i;
                    m_subBroken = true;
                    m_decode = Decode::Sub;
                }
                break;
            }
        }
    }
}

void Rfc2217Device::OptionLocked(uint8_t command, uint8_t option) {
    Q& us = m_us[option];
    Q& him = m_him[option];
    switch (command) {
        case WILL:
            if (him == Q::No) {
                if (WeWant(option)) {
                    him = Q::Yes;
                    SendCommandLocked(DO, option);
                } else {
                    SendCommandLocked(DONT, option);  // ECHO among them: the line echoes nothing
                }
            } else if (him != Q::Yes) {
                him = him == Q::WantYes ? Q::Yes : Q::No;
            }
            break;
        case WONT:
            if (him == Q::Yes)
                SendCommandLocked(DONT, option);
            him = Q::No;
            break;
        case DO:
            if (us == Q::No) {
                if (WeOffer(option)) {
                    us = Q::Yes;
                    SendCommandLocked(WILL, option);
                } else {
                    SendCommandLocked(WONT, option);
                }
            } else if (us != Q::Yes) {
                us = us == Q::WantYes ? Q::Yes : Q::No;
            }
            break;
        case DONT:
            if (us == Q::Yes)
                SendCommandLocked(WONT, option);
            us = Q::No;
            break;
    }
    if (option == COM_PORT)
        m_changed.notify_all();
}

void Rfc2217Device::SubnegotiationLocked() {
    if (m_sub.size() < 2 || m_sub[0] != COM_PORT)
        return;
    const uint8_t command = m_sub[1];
    const uint8_t* value = m_sub.data() + 2;
    const size_t n = m_sub.size() - 2;
    // The server's flow control comes without a value, as the option defines it, or with one,
    // as some servers send it: either way it holds our output off, or lets it go again.
    if (command == comport::kAnswer + comport::FLOWCONTROL_SUSPEND ||
        command == comport::kAnswer + comport::FLOWCONTROL_RESUME) {
        m_sendSuspended = command == comport::kAnswer + comport::FLOWCONTROL_SUSPEND;
        m_changed.notify_all();
        return;
    }
    if (n == 0)
        return;
    Answers& a = m_answers;
    switch (command) {
        case comport::kAnswer + comport::SET_BAUDRATE:
            if (n >= 4) {
                a.baud = true;
                a.baudValue = uint32_t{value[0]} << 24 | uint32_t{value[1]} << 16 |
                              uint32_t{value[2]} << 8 | value[3];
            }
            break;
        case comport::kAnswer + comport::SET_DATASIZE:
            a.dataSize = true;
            a.dataSizeValue = value[0];
            break;
        case comport::kAnswer + comport::SET_PARITY:
            a.parity = true;
            a.parityValue = value[0];
            break;
        case comport::kAnswer + comport::SET_STOPSIZE:
            a.stopSize = true;
            a.stopSizeValue = value[0];
            break;
        case comport::kAnswer + comport::SET_CONTROL:
            if (value[0] >= kOutFlowNone && value[0] <= kOutFlowHardware) {
                a.outFlow = true;
                a.outFlowValue = value[0];
            }
            break;
        case comport::kAnswer + comport::NOTIFY_LINESTATE: {
            const uint8_t state = value[0];
            if (state & kLineOverrun)
                m_lineErrors |= CE_OVERRUN;
            if (state & kLineParity)
                m_lineErrors |= CE_RXPARITY;
            if (state & kLineFraming)
                m_lineErrors |= CE_FRAME;
            if (state & kLineBreak)
                m_lineErrors |= CE_BREAK;
            break;
        }
        default:
            return;  // modem state, mask and purge answers, signatures: nothing to keep
    }
    m_changed.notify_all();
}

bool Rfc2217Device::Setup(uint32_t inQueue, uint32_t outQueue) {
    m_inQueue = inQueue;
    m_outQueue = outQueue;
    return true;
}

bool Rfc2217Device::SetState(const DCB& dcb) {
    if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > SPACEPARITY ||
        dcb.StopBits > TWOSTOPBITS) {
        errno = EINVAL;
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_opening = true;
    // The answers may be behind data that filled the buffer: the network thread reads on.
    if (m_readPaused) {
        m_readPaused = false;
        WakeLocked();
    }
    // The settings go once the server has taken the option: a server that refuses it (or the
    // port, by closing the connection) fails the open.
    m_changed.wait_until(lock, deadline, [&] {
        return m_gone || m_us[COM_PORT] == Q::Yes || m_us[COM_PORT] == Q::No;
    });
    if (m_gone || m_us[COM_PORT] != Q::Yes) {
        m_opening = false;
        // Closed on us (ser2net's "Port already in use"), the option refused, or no answer.
        errno = m_gone ? ECONNRESET : m_us[COM_PORT] == Q::No ? ECONNREFUSED : ETIMEDOUT;
        return false;
    }

    const uint8_t outFlow = dcb.fOutxCtsFlow ? kOutFlowHardware
                            : dcb.fOutX      ? kOutFlowXonXoff
                                             : kOutFlowNone;
    const uint8_t inFlow = dcb.fRtsControl == RTS_CONTROL_HANDSHAKE ? kInFlowHardware
                           : dcb.fInX                               ? kInFlowXonXoff
                                                                    : kInFlowNone;
    const uint8_t dtr = dcb.fDtrControl == DTR_CONTROL_DISABLE ? kDtrOff : kDtrOn;
    m_answers = Answers{};
    // Flow and modem lines first, framing last: servers answer in order, so once the stop size
    // is answered every answer that is coming has come.
    SendSubLocked(comport::SET_CONTROL, &outFlow, 1);
    SendSubLocked(comport::SET_CONTROL, &inFlow, 1);
    SendSubLocked(comport::SET_CONTROL, &dtr, 1);
    if (dcb.fRtsControl != RTS_CONTROL_HANDSHAKE) {
        const uint8_t rts = dcb.fRtsControl == RTS_CONTROL_DISABLE ? kRtsOff : kRtsOn;
        SendSubLocked(comport::SET_CONTROL, &rts, 1);
    }
    SendSubLocked(comport::SET_LINESTATE_MASK, &kLineErrorMask, 1);
    const uint8_t noModemState = 0;
    SendSubLocked(comport::SET_MODEMSTATE_MASK, &noModemState, 1);
    const uint8_t baud[4] = {
        static_cast<uint8_t>(dcb.BaudRate >> 24), static_cast<uint8_t>(dcb.BaudRate >> 16),
        static_cast<uint8_t>(dcb.BaudRate >> 8), static_cast<uint8_t>(dcb.BaudRate)};
    SendSubLocked(comport::SET_BAUDRATE, baud, 4);
    SendSubLocked(comport::SET_DATASIZE, &dcb.ByteSize, 1);
    SendSubLocked(comport::SET_PARITY, &kParityCode[dcb.Parity], 1);
    SendSubLocked(comport::SET_STOPSIZE, &kStopCode[dcb.StopBits], 1);
    if (!FlushLocked() && !m_pollingOut && !m_wakePending) {
        m_wakePending = true;
        WakeLocked();
    }

    const Answers& a = m_answers;
    m_changed.wait_until(
        lock, deadline, [&] { return m_gone || (a.baud && a.dataSize && a.parity && a.stopSize); });
    m_opening = false;
    if (m_gone || !(a.baud && a.dataSize && a.parity && a.stopSize)) {
        errno = m_gone ? ECONNRESET : ETIMEDOUT;
        return false;
    }
    // A changed value is the server's refusal, as a local driver's read-back is. The inbound
    // flow answer is not compared: servers that carry RTS/CTS as one setting (ser2net) answer
    // it with "none" while the outbound setting has both directions.
    if (a.baudValue != dcb.BaudRate || a.dataSizeValue != dcb.ByteSize ||
        a.parityValue != kParityCode[dcb.Parity] || a.stopSizeValue != kStopCode[dcb.StopBits] ||
        (a.outFlow && a.outFlowValue != outFlow)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

uint32_t Rfc2217Device::TakeLocked(uint8_t* buf, uint32_t n) {
    const size_t count = std::min<size_t>(n, InQueuedLocked());
    if (count) {
        std::memcpy(buf, m_in.data() + m_inHead, count);
        m_inHead += count;
        if (m_inHead == m_in.size()) {
            m_in.clear();
            m_inHead = 0;
        } else if (m_inHead > 64 * 1024 && m_inHead * 2 > m_in.size()) {
            m_in.erase(m_in.begin(), m_in.begin() + static_cast<ptrdiff_t>(m_inHead));
            m_inHead = 0;
        }
        // The network thread stopped reading at the limit; half the room free lets it go on.
        if (m_readPaused && InQueuedLocked() <= InLimitLocked() / 2) {
            m_readPaused = false;
            WakeLocked();
        }
    }
    return static_cast<uint32_t>(count);
}

bool Rfc2217Device::ReadTimed(uint8_t* buf, uint32_t n, uint32_t timeoutMs, uint32_t* moved) {
    *moved = 0;
    if (n == 0)
        return true;
    std::unique_lock<std::mutex> lock(m_mutex);
    uint32_t got = TakeLocked(buf, n);
    if (got < n) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (m_interrupted)
                break;
            // A line that has gone still waits out the time-out, asleep.
            const bool timedOut = m_input.wait_until(lock, deadline) == std::cv_status::timeout;
            got += TakeLocked(buf + got, n - got);
            if (got == n || timedOut)
                break;
        }
        m_interrupted = false;
    }
    *moved = got;
    return true;
}

void Rfc2217Device::InterruptRead() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_interrupted = true;
    }
    m_input.notify_all();
}

uint32_t Rfc2217Device::ReadQueued(uint8_t* buf, uint32_t n) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_inWant = 0;
    return TakeLocked(buf, n);
}

void Rfc2217Device::WaitInput(uint32_t want, uint32_t timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    // A polled read of more than the buffer's usual limit takes it all in before it reads.
    m_inWant = want;
    if (m_readPaused && InQueuedLocked() < InLimitLocked()) {
        m_readPaused = false;
        WakeLocked();
    }
    // Polled mode waits here after ClearError found fewer bytes queued than it wants: for
    // bytes that came since that question (a gone line waits out the time).
    m_input.wait_until(lock, deadline, [&] {
        return m_interrupted || m_receivedTotal > m_receivedAsked || InQueuedLocked() >= want;
    });
    m_interrupted = false;
}

bool Rfc2217Device::WriteTimed(const uint8_t* data, uint32_t n, uint32_t timeoutMs,
                               uint32_t* moved) {
    *moved = 0;
    if (n == 0)
        return true;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    uint32_t done = 0;
    while (done < n && !m_gone) {
        const size_t queued = m_out.size() - m_outHead;
        if (!m_sendSuspended && queued < kOutLimit) {
            // Taken once queued here, as a local port's bytes are once in the kernel's queue.
            const uint32_t take =
                static_cast<uint32_t>(std::min<size_t>(n - done, kOutLimit - queued));
            // A server that would not take binary reads CR NUL as CR, and a lone CR as the
            // start of a line end.
            const bool binary = m_us[BINARY] == Q::Yes;
            for (uint32_t i = 0; i < take; ++i) {
                const uint8_t b = data[done + i];
                m_out.push_back(b);
                if (b == IAC)
                    m_out.push_back(IAC);
                else if (b == '\r' && !binary)
                    m_out.push_back(0);
            }
            done += take;
            if (!FlushLocked() && !m_pollingOut && !m_wakePending) {
                m_wakePending = true;
                WakeLocked();
            }
            continue;
        }
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout)
            break;
    }
    *moved = done;
    return true;
}

bool Rfc2217Device::ClearError(uint32_t* errors, COMSTAT* stat) {
    *errors = 0;
    *stat = COMSTAT{};
    std::lock_guard<std::mutex> guard(m_mutex);
    // Bytes received before the connection dropped are still reported and read; only an
    // empty dropped line has gone.
    if (m_gone && InQueuedLocked() == 0)
        return false;
    *errors = m_lineErrors;
    m_lineErrors = 0;
    m_receivedAsked = m_receivedTotal;
    stat->cbInQue = static_cast<uint32_t>(std::min<size_t>(InQueuedLocked(), UINT32_MAX));
    stat->cbOutQue = static_cast<uint32_t>(std::min<size_t>(m_out.size() - m_outHead, UINT32_MAX));
    return true;
}

}  // namespace ttyline
