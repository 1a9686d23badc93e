// SPDX-License-Identifier: MIT
// Ports on other machines against the scripted server: the bytes of the open, each DCB field,
// answers withheld or changed, line errors, data both ways, a dropped connection and the reopen,
// the server's flow control, broken subnegotiations, and data before the answers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "device_fixture.h"
#include "device_rfc2217.h"
#include "rfc2217_server.h"

namespace {

using device_test::LineDcb;
using device_test::ScopedEnv;
using testing_support::processCpuSeconds;
using testing_support::ScriptedRfc2217Server;
using testing_support::waitFor;
using ttyline::Rfc2217Device;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t IAC = 255, WILL = 251, DO = 253, DONT = 254, SB = 250, SE = 240;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

Bytes Sub(std::initializer_list<uint8_t> body) {
    Bytes bytes = {IAC, SB, 44};
    bytes.insert(bytes.end(), body);
    bytes.insert(bytes.end(), {IAC, SE});
    return bytes;
}

bool Contains(const std::vector<Bytes>& subs, const Bytes& sub) {
    return std::find(subs.begin(), subs.end(), sub) != subs.end();
}

// Every byte value, a run of 0xFF and CR followed by NUL, twice.
Bytes AwkwardBytes() {
    Bytes bytes;
    for (int round = 0; round < 2; ++round) {
        for (int v = 0; v < 256; ++v)
            bytes.push_back(static_cast<uint8_t>(v));
        bytes.insert(bytes.end(), 7, 0xFF);
        bytes.insert(bytes.end(), {'\r', 0, '\r', '\n', 0xFF, '\r', 0});
    }
    return bytes;
}

class Rfc2217Test : public ::testing::Test {
protected:
    std::unique_ptr<Rfc2217Device> Open(const DCB& dcb = LineDcb(115200)) {
        auto device = Rfc2217Device::Open(m_server.url());
        if (device && !device->SetState(dcb)) {
            const int reason = errno;  // kept past the close
            device.reset();
            errno = reason;
        }
        return device;
    }

    uint32_t InQueue(Rfc2217Device& device) {
        uint32_t errors = 0;
        COMSTAT stat{};
        EXPECT_TRUE(device.ClearError(&errors, &stat));
        return stat.cbInQue;
    }

    ScriptedRfc2217Server m_server;
};

TEST_F(Rfc2217Test, OpenSendsOffersRefusesEchoAndSetsTheWholeBlock) {
    // The server offers ECHO (refused) and confirms BINARY and SGA before it is asked: a
    // confirmation of what is already agreed is never answered, so nothing loops.
    ScriptedRfc2217Server::Script script;
    script.greeting = {IAC, WILL, 1, IAC, DO, 0, IAC, WILL, 3};
    m_server.setScript(script);
    DCB dcb = LineDcb(115200);
    dcb.BaudRate = 65535;  // 00 00 FF FF: each 0xFF of a value goes doubled
    auto device = Open(dcb);
    ASSERT_TRUE(device);

    Bytes expected = {IAC, WILL, 44, IAC, WILL, 0, IAC, DO,   0,
                      IAC, WILL, 3,  IAC, DO,   3, IAC, DONT, 1};
    for (const Bytes& sub :
         {Sub({5, 1}), Sub({5, 14}), Sub({5, 8}), Sub({5, 11}), Sub({10, 0x1E}), Sub({11, 0}),
          Sub({1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), Sub({2, 8}), Sub({3, 1}), Sub({4, 1})})
        expected.insert(expected.end(), sub.begin(), sub.end());
    EXPECT_TRUE(
        m_server.waitUntil([&](auto& s) { return s.received().size() >= expected.size(); }));
    EXPECT_EQ(m_server.received(), expected);
}

TEST_F(Rfc2217Test, EachDcbFieldGoesAsItsOwnCode) {
    struct Case {
        const char* name;
        DCB dcb;
        std::vector<Bytes> subs;  // [command, value] the server must see
        std::vector<Bytes> absent;
    };
    auto with = [](DCB dcb, auto change) {
        change(dcb);
        return dcb;
    };
    const Case cases[] = {
        {"7 data bits, even",
         LineDcb(9600, IO_FLOW_NONE, EVENPARITY, 7),
         {{1, 0, 0, 0x25, 0x80}, {2, 7}, {3, 3}},
         {}},
        {"odd", LineDcb(9600, IO_FLOW_NONE, ODDPARITY), {{3, 2}}, {}},
        {"mark", LineDcb(9600, IO_FLOW_NONE, MARKPARITY), {{3, 4}}, {}},
        {"space", LineDcb(9600, IO_FLOW_NONE, SPACEPARITY), {{3, 5}}, {}},
        {"two stop bits", LineDcb(9600, IO_FLOW_NONE, NOPARITY, 8, TWOSTOPBITS), {{4, 2}}, {}},
        {"one and a half",
         LineDcb(9600, IO_FLOW_NONE, NOPARITY, 5, ONE5STOPBITS),
         {{2, 5}, {4, 3}},
         {}},
        {"XON/XOFF", LineDcb(9600, IO_FLOW_SOFTWARE), {{5, 2}, {5, 15}, {5, 8}, {5, 11}}, {}},
        {"RTS/CTS", LineDcb(9600, IO_FLOW_HARDWARE), {{5, 3}, {5, 16}, {5, 8}}, {{5, 11}, {5, 12}}},
        {"DTR and RTS dropped",
         with(LineDcb(9600),
              [](DCB& d) {
                  d.fDtrControl = DTR_CONTROL_DISABLE;
                  d.fRtsControl = RTS_CONTROL_DISABLE;
              }),
         {{5, 9}, {5, 12}},
         {{5, 8}, {5, 11}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Open(c.dcb));
        const auto subs = m_server.subnegotiations();
        for (const Bytes& sub : c.subs)
            EXPECT_TRUE(Contains(subs, sub)) << int(sub[0]) << " " << int(sub[1]);
        for (const Bytes& sub : c.absent)
            EXPECT_FALSE(Contains(subs, sub)) << int(sub[0]) << " " << int(sub[1]);
    }
}

TEST_F(Rfc2217Test, MissingOptionalAnswersDoNotFailTheOpen) {
    ScriptedRfc2217Server::Script script;
    script.withheld = {10, 11};                      // the line- and modem-state masks
    script.withheldControl = {1, 8, 9, 11, 12, 14};  // flow, DTR, RTS
    m_server.setScript(script);
    EXPECT_TRUE(Open());
}

TEST_F(Rfc2217Test, UnansweredOrChangedFramingFailsTheOpenWithinTheAnswerTime) {
    struct Case {
        const char* name;
        ScriptedRfc2217Server::Script script;
        int reason;  // errno
    };
    auto withheld = [](uint8_t command) {
        ScriptedRfc2217Server::Script s;
        s.withheld = {command};
        return s;
    };
    auto changed = [](uint8_t command, Bytes value) {
        ScriptedRfc2217Server::Script s;
        s.answerWith[command] = std::move(value);
        return s;
    };
    ScriptedRfc2217Server::Script refused;
    refused.refuseComPort = true;
    const Case cases[] = {
        {"baud unanswered", withheld(1), ETIMEDOUT},
        {"data size unanswered", withheld(2), ETIMEDOUT},
        {"parity unanswered", withheld(3), ETIMEDOUT},
        {"stop size unanswered", withheld(4), ETIMEDOUT},
        {"baud changed", changed(1, {0, 0, 0x25, 0x80}), EINVAL},
        {"parity changed", changed(3, {2}), EINVAL},
        {"output flow changed", changed(5, {3}), EINVAL},
        {"option refused", refused, ECONNREFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.setScript(c.script);
        const auto start = Clock::now();
        errno = 0;
        EXPECT_FALSE(Open());
        EXPECT_EQ(errno, c.reason);
        const long long ms = MsSince(start);
        std::printf("%s: open failed after %lld ms\n", c.name, ms);
        // Bounded, so a lost answer can never hang the open.
        EXPECT_LT(ms, 2 * Rfc2217Device::kAnswerTimeoutMs);
    }
}

TEST_F(Rfc2217Test, LineStateNotificationsBecomeLineErrorBits) {
    auto device = Open();
    ASSERT_TRUE(device);
    struct Case {
        uint8_t state;
        uint32_t errors;
    };
    // 0x01 data ready, 0x20 and 0x40 transmitter empty, 0x80 time-out: no errors.
    const Case cases[] = {{0x02, CE_OVERRUN},
                          {0x04, CE_RXPARITY},
                          {0x08, CE_FRAME},
                          {0x10, CE_BREAK},
                          {0x1E | 0x61, CE_OVERRUN | CE_RXPARITY | CE_FRAME | CE_BREAK}};
    for (const Case& c : cases) {
        m_server.notifyLineState(c.state);
        uint32_t errors = 0;
        COMSTAT stat{};
        EXPECT_TRUE(waitFor([&] {
            EXPECT_TRUE(device->ClearError(&errors, &stat));
            return errors != 0;
        }));
        EXPECT_EQ(errors, c.errors) << int(c.state);
        // Reported once, then cleared.
        EXPECT_TRUE(device->ClearError(&errors, &stat));
        EXPECT_EQ(errors, 0u);
    }
}

TEST_F(Rfc2217Test, DataArrivesExactlyBothWaysAndIsCountedUntilRead) {
    auto device = Open();
    ASSERT_TRUE(device);
    const Bytes bytes = AwkwardBytes();

    uint32_t moved = 0;
    ASSERT_TRUE(
        device->WriteTimed(bytes.data(), static_cast<uint32_t>(bytes.size()), 1000, &moved));
    EXPECT_EQ(moved, bytes.size());
    EXPECT_TRUE(
        m_server.waitUntil([&](auto& s) { return s.receivedData().size() >= bytes.size(); }));
    EXPECT_EQ(m_server.receivedData(), bytes);

    m_server.sendData(bytes);
    ASSERT_TRUE(waitFor([&] { return InQueue(*device) == bytes.size(); }));
    const uint64_t calls = device->ReceiveCalls();
    Bytes got;
    for (size_t i = 0; i < bytes.size(); ++i) {
        uint8_t byte = 0;
        ASSERT_TRUE(device->ReadTimed(&byte, 1, 1000, &moved));
        ASSERT_EQ(moved, 1u);
        got.push_back(byte);
        if (i == 0) {
            EXPECT_EQ(InQueue(*device), bytes.size() - 1);
        }
    }
    EXPECT_EQ(got, bytes);
    // Served from what was received: no system call per byte.
    EXPECT_EQ(device->ReceiveCalls(), calls);
}

// A server that will not use binary reads and writes a lone CR as CR NUL (and CR LF as is); the
// bytes still arrive as they were sent.
TEST_F(Rfc2217Test, ServerRefusingBinaryGetsCrNul) {
    ScriptedRfc2217Server::Script script;
    script.refuseBinary = true;
    m_server.setScript(script);
    auto device = Open();
    ASSERT_TRUE(device);
    const Bytes line = {'a', '\r', 'b', '\r', '\n', 0xFF, '\r', 0};
    uint32_t moved = 0;
    ASSERT_TRUE(device->WriteTimed(line.data(), static_cast<uint32_t>(line.size()), 1000, &moved));
    const Bytes onTheWire = {'a', '\r', 0, 'b', '\r', 0, '\n', 0xFF, '\r', 0, 0};
    EXPECT_TRUE(
        m_server.waitUntil([&](auto& s) { return s.receivedData().size() >= onTheWire.size(); }));
    EXPECT_EQ(m_server.receivedData(), onTheWire);

    m_server.sendData(onTheWire);
    ASSERT_TRUE(waitFor([&] { return InQueue(*device) == line.size(); }));
    Bytes got(line.size());
    ASSERT_TRUE(device->ReadTimed(got.data(), static_cast<uint32_t>(got.size()), 1000, &moved));
    EXPECT_EQ(got, line);
}

// Polled mode's pause: it ends when bytes come after the line was asked for its count, and an
// idle line sleeps it out.
TEST_F(Rfc2217Test, WaitInputEndsWhenMoreBytesComeAfterTheQuestion) {
    auto device = Open();
    ASSERT_TRUE(device);
    m_server.sendData({'x'});
    ASSERT_TRUE(waitFor([&] { return InQueue(*device) == 1; }));

    const double cpu = processCpuSeconds();
    auto start = Clock::now();
    device->WaitInput(2, 300);
    EXPECT_GE(MsSince(start), 300);
    EXPECT_LT(processCpuSeconds() - cpu, 0.1);

    EXPECT_EQ(InQueue(*device), 1u);
    m_server.sendData({'y'});
    start = Clock::now();
    device->WaitInput(2, 60000);
    EXPECT_LT(MsSince(start), 60000);
    EXPECT_EQ(InQueue(*device), 2u);

    // A polled read of more than the buffer usually holds: the count still reaches it.
    const size_t want = Rfc2217Device::kInLimit + 200000;
    m_server.sendData(Bytes(want - 2, 0x5A));
    EXPECT_TRUE(waitFor([&] {
        if (InQueue(*device) >= want)
            return true;
        device->WaitInput(static_cast<uint32_t>(want), 100);
        return false;
    }));
    Bytes got(want);
    EXPECT_EQ(device->ReadQueued(got.data(), static_cast<uint32_t>(want)), want);
}

// Through the library: a connection dropped under a read is a device that has gone, and the
// reopen connects again and sends the whole block, since a server starts each connection at
// its own defaults.
int32_t NoteRead(uint32_t) {
    return 0;
}

TEST_F(Rfc2217Test, DroppedConnectionIsAGoneDeviceAndTheReopenSendsTheWholeBlock) {
    ScopedEnv map("TTYLINE_COM43", m_server.url());
    const DCB dcb = LineDcb(19200, IO_FLOW_SOFTWARE, EVENPARITY, 7, TWOSTOPBITS);
    ASSERT_EQ(IO_OnlineDCB(43, &dcb, 4096, 4096), 1);
    ASSERT_EQ(m_server.connections(), 1u);
    const auto firstSubs = m_server.subnegotiations();

    IO_Read(8, 1500, 0, NoteRead, 0);
    m_server.sendData({'a', 0xFF, 'b'});
    m_server.drop();
    EXPECT_EQ(IO_WaitForReadCompletion(), 0);
    EXPECT_EQ(Bytes(IO_GetInputBuffer(), IO_GetInputBuffer() + IO_GetInputLength()),
              Bytes({'a', 0xFF, 'b'}));
    uint32_t errors = 0;
    COMSTAT stat{};
    EXPECT_TRUE(waitFor([&] { return IO_ClearCommError(&errors, &stat) == 0; }));
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(stat.cbInQue, 0u);

    // Reads on the dead line wait out their time-outs, asleep.
    const double cpu = processCpuSeconds();
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
        IO_Read(4, 150, 1, NoteRead, 0);
        EXPECT_EQ(IO_GetInputLength(), 0);
    }
    // Each time-out counts whole milliseconds of the engines' tick: 150 of them can be 149.1 ms.
    EXPECT_GE(MsSince(start), 3 * 149);
    EXPECT_LT(processCpuSeconds() - cpu, 0.2);

    ASSERT_EQ(IO_ReOnlineDCB(), 1);
    EXPECT_EQ(m_server.connections(), 2u);
    EXPECT_EQ(m_server.subnegotiations(), firstSubs);
    EXPECT_EQ(IO_ClearCommError(&errors, &stat), 1);
    EXPECT_EQ(IO_Offline(1), 1);
}

TEST_F(Rfc2217Test, UnreachableOrMalformedUrlsFailTheOpen) {
    const std::pair<const char*, int> cases[] = {
        {"rfc2217://127.0.0.1:1", ECONNREFUSED},
        {"rfc2217://no-such-host.invalid:2217", EHOSTUNREACH},
        {"rfc2217://127.0.0.1:99999", ENOENT},
        {"rfc2217://;reboot:2217", ENOENT}};
    for (const auto& [url, reason] : cases) {
        SCOPED_TRACE(url);
        errno = 0;
        EXPECT_FALSE(Rfc2217Device::Open(url));
        EXPECT_EQ(errno, reason);
    }
}

// The server's flow control, in the option's own form (no value) and with a value byte as some
// servers send it: output waits while suspended and goes once resumed.
TEST_F(Rfc2217Test, FlowControlSuspendHoldsOutputInEitherForm) {
    auto device = Open();
    ASSERT_TRUE(device);
    const Bytes line = {'o', 'u', 't'};
    size_t sent = 0;
    for (const bool withValue : {false, true}) {
        SCOPED_TRACE(withValue ? "with a value byte" : "no value");
        const Bytes suspend = withValue ? Sub({108, 0}) : Sub({108});
        const Bytes resume = withValue ? Sub({109, 0}) : Sub({109});
        // A data byte behind it shows that the client has read the suspend.
        Bytes raw = suspend;
        raw.push_back('s');
        m_server.sendRaw(raw);
        ASSERT_TRUE(waitFor([&] { return InQueue(*device) == 1; }));
        uint8_t byte = 0;
        uint32_t moved = 0;
        ASSERT_TRUE(device->ReadTimed(&byte, 1, 1000, &moved));

        ASSERT_TRUE(device->WriteTimed(line.data(), 3, 200, &moved));
        EXPECT_EQ(moved, 0u);
        EXPECT_EQ(m_server.receivedData().size(), sent);

        m_server.sendRaw(resume);
        ASSERT_TRUE(device->WriteTimed(line.data(), 3, 10000, &moved));
        EXPECT_EQ(moved, 3u);
        sent += 3;
        EXPECT_TRUE(m_server.waitUntil([&](auto& s) { return s.receivedData().size() == sent; }));
    }
}

// A subnegotiation that the server breaks off with a command before its IAC SE ends at the
// command, which is handled; a stray IAC inside one spoils it to its end. No telnet byte ever
// reaches the data.
TEST_F(Rfc2217Test, CommandsInsideABrokenSubnegotiationNeverReachTheData) {
    constexpr uint8_t WILL_ = 251, NOP = 241;
    struct Case {
        const char* name;
        Bytes raw;
        Bytes data;
        uint32_t errors;  // what a subnegotiation after the break reports
        Bytes answer;     // what the client sends back, if anything
    };
    const Case cases[] = {
        {"WILL inside",
         {'A', IAC, SB, 44, 106, 2, IAC, WILL_, 1, 'B'},
         {'A', 'B'},
         0,
         {IAC, DONT, 1}},
        {"NOP inside", {'A', IAC, SB, 44, 106, 2, IAC, NOP, 'B'}, {'A', 'B'}, 0, {}},
        {"a new SB inside",
         {'A', IAC, SB, 44, 106, IAC, SB, 44, 106, 2, IAC, SE, 'B'},
         {'A', 'B'},
         CE_OVERRUN,
         {}},
        {"option 255", {IAC, SB, 255, 1, 2, 3, IAC, SE, 'Z'}, {'Z'}, 0, {}},
        {"stray IAC then SE", {IAC, SB, 44, 106, IAC, 7, 2, IAC, SE, 'Y'}, {'Y'}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = Open();
        ASSERT_TRUE(device);
        const size_t before = m_server.received().size();
        m_server.sendRaw(c.raw);
        uint32_t errors = 0;
        ASSERT_TRUE(waitFor([&] {
            uint32_t now = 0;
            COMSTAT stat{};
            EXPECT_TRUE(device->ClearError(&now, &stat));
            errors |= now;
            return stat.cbInQue >= c.data.size();
        }));
        Bytes got(c.data.size());
        uint32_t moved = 0;
        ASSERT_TRUE(device->ReadTimed(got.data(), static_cast<uint32_t>(got.size()), 1000, &moved));
        EXPECT_EQ(got, c.data);
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(InQueue(*device), 0u);
        if (!c.answer.empty()) {
            EXPECT_TRUE(m_server.waitUntil([&](auto& s) {
                const Bytes all = s.received();
                return Bytes(all.begin() + static_cast<ptrdiff_t>(before), all.end()) == c.answer;
            }));
        }
    }
}

// Port data before the server's answers: the open reads on to find them, and keeps the data for
// the first reads up to the read-ahead's bound; what went beyond it is reported as an overrun.
TEST_F(Rfc2217Test, DataBeforeTheAnswersIsKeptAndNeverFailsTheOpen) {
    for (const size_t size : {size_t{1000}, size_t{400 * 1024}}) {
        SCOPED_TRACE(size);
        ScriptedRfc2217Server::Script script;
        for (size_t i = 0; i < size; ++i)
            script.greeting.push_back(static_cast<uint8_t>('a' + i % 26));
        m_server.setScript(script);
        auto device = Open();
        ASSERT_TRUE(device);
        const size_t kept = std::min(size, Rfc2217Device::kInLimit);
        uint32_t errors = 0;
        COMSTAT stat{};
        ASSERT_TRUE(device->ClearError(&errors, &stat));
        EXPECT_EQ(stat.cbInQue, kept);
        EXPECT_EQ(errors, size > kept ? static_cast<uint32_t>(CE_RXOVER) : 0u);
        Bytes got(kept);
        uint32_t moved = 0;
        ASSERT_TRUE(device->ReadTimed(got.data(), static_cast<uint32_t>(kept), 1000, &moved));
        EXPECT_EQ(moved, kept);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), script.greeting.begin()));
        // On line the line works as any other.
        m_server.sendData({'n', 'e', 'w'});
        ASSERT_TRUE(waitFor([&] { return InQueue(*device) == 3; }));
    }
}

}  // namespace
