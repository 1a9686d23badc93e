// SPDX-License-Identifier: MIT
// The writer in both modes: what is sent, slow sending's per-byte times and time-outs, the
// waits, a device that goes mid-write, flow control holding the line, and the one lock.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "port_fixture.h"

using namespace port_test;
using testing_support::FakeLine;
using testing_support::processCpuSeconds;
using testing_support::PtyPair;
using testing_support::waitFor;

namespace {

class Transmit : public ModeTest {};

TEST_P(Transmit, EmptyWritesSendNothingAndCallNothing) {
    FakeLine line;
    ASSERT_EQ(OpenPort(1), 1);
    IO_Write("", 100, 1, RecordWrite, 0);
    IO_Writen("abc", 0, 100, 1, RecordWrite, 0);
    IO_Writen("abc", -1, 100, 1, RecordWrite, 0);
    EXPECT_EQ(IO_WaitForWriteCompletion(), 0);
    EXPECT_EQ(line.writeCalls(), 0);
    EXPECT_EQ(g_writeCalls, 0);
}

TEST_P(Transmit, WritenSendsZerosAndWriteStopsAtTheFirst) {
    PtyPair pty;
    pty.mapAsPort(31);
    ASSERT_EQ(OpenPort(31), 1);
    const char data[] = {'a', 0, 'b', 0};
    IO_Writen(data, 4, 1000, 1, RecordWrite, 5);
    EXPECT_EQ(g_writeCalls, 1);
    EXPECT_EQ(pty.receive(4), Bytes({'a', 0, 'b', 0}));
    IO_Write(data, 1000, 1, RecordWrite, 6);
    EXPECT_EQ(g_writeCalls, 2);
    EXPECT_EQ(pty.receive(2, std::chrono::milliseconds(200)), Bytes({'a'}));
}

struct SlowCase {
    const char* name;
    uint32_t count;
    uint32_t timeout;
    uint32_t perByte;
};

class SlowTimes : public ModeTest {};

TEST_P(SlowTimes, EachByteIsAllowedTheTimeOutShareAndFiftyMilliseconds) {
    const SlowCase cases[] = {SlowCase{"ThreeIn100", 3, 100, 83},
                              SlowCase{"OneIn10000", 1, 10000, 10050},
                              SlowCase{"SevenIn20", 7, 20, 52},
                              // Near the largest time-out the share plus 50 saturates.
                              SlowCase{"OneInTheLargest", 1, UINT32_MAX, UINT32_MAX},
                              SlowCase{"OneJustBelow", 1, UINT32_MAX - 49, UINT32_MAX},
                              SlowCase{"TwoInTheLargest", 2, UINT32_MAX, UINT32_MAX / 2 + 50}};
    for (const SlowCase c : cases) {
        FakeLine line;
        ASSERT_EQ(OpenPort(1), 1);
        IO_SlowSend(1);
        const std::vector<uint8_t> bytes(c.count, 'z');
        IO_Writen(bytes.data(), static_cast<int32_t>(c.count), c.timeout, 1, RecordWrite, 0);
        EXPECT_EQ(line.writeTimeouts(), std::vector<uint32_t>(c.count, c.perByte)) << c.name;
        EXPECT_EQ(line.written(), bytes) << c.name;
        ASSERT_EQ(IO_Offline(1), 1);
        IO_SlowSend(0);
    }
    EXPECT_EQ(g_writeCalls, static_cast<int>(std::size(cases)));  // one per request
}

std::atomic<int> g_writesWhenCalledBack{-1};
FakeLine* g_line = nullptr;

int32_t NoteWritesSoFar(uint32_t) {
    g_writesWhenCalledBack = g_line->writeCalls();
    return RecordWrite(0);
}

TEST_P(Transmit, ASlowByteThatTimesOut) {
    FakeLine line;
    g_line = &line;
    ASSERT_EQ(OpenPort(1), 1);
    IO_SlowSend(1);
    line.stallWriteCalls({1});
    IO_Writen("xyz", 3, 30, 1, NoteWritesSoFar, 0);
    EXPECT_EQ(g_writeCalls, 1);
    if (Polled()) {
        // A byte whose wait ran out does not stop the request.
        EXPECT_EQ(line.written(), Bytes({'x', 'z'}));
        EXPECT_EQ(g_writesWhenCalledBack, 3);
    } else {
        // The cancelled byte ends it: no third byte, one callback.
        EXPECT_EQ(line.written(), Bytes({'x'}));
        EXPECT_EQ(g_writesWhenCalledBack, 2);
    }
    EXPECT_EQ(ttyline::g_port.m_nWritePending, 0u);
    g_line = nullptr;
}

std::atomic<bool> g_callbackReturned{false};

int32_t SlowToReturn(uint32_t) {
    for (int i = 0; i < 5000; ++i)
        std::this_thread::yield();
    g_callbackReturned = true;
    return 0;
}

TEST_P(Transmit, WaitingReturnsAfterTheCallback) {
    FakeLine line;
    ASSERT_EQ(OpenPort(1), 1);
    for (int slow = 0; slow < 2; ++slow) {
        IO_SlowSend(slow);
        g_callbackReturned = false;
        IO_Writen("ab", 2, 1000, 1, SlowToReturn, 0);
        EXPECT_TRUE(g_callbackReturned) << "slow " << slow;
    }
}

TEST_P(Transmit, SlowSendWaitsForTheWriteInProgress) {
    FakeLine line;
    ASSERT_EQ(OpenPort(1), 1);
    line.stallWriteCalls({0});
    IO_Writen("abcd", 4, 200, 0, RecordWrite, 0);
    ASSERT_TRUE(waitFor([&] { return line.writeCalls() == 1; }));
    EXPECT_EQ(IO_SlowSend(1), 1);
    // The write had finished, as it started: one operation with the whole time-out.
    EXPECT_EQ(g_writeCalls, 1);
    EXPECT_EQ(line.writeTimeouts(), std::vector<uint32_t>{200});
    // The next request is slow.
    IO_Writen("ef", 2, 100, 1, RecordWrite, 0);
    EXPECT_EQ(line.writeTimeouts(), (std::vector<uint32_t>{200, 100, 100}));
    EXPECT_EQ(line.written(), Bytes({'e', 'f'}));
}

TEST_P(Transmit, ADeviceThatGoesMidWrite) {
    FakeLine line;
    ASSERT_EQ(OpenPort(1), 1);
    line.vanishAfterWriting(2);
    IO_Writen("hello", 5, 100, 1, RecordWrite, 0);
    EXPECT_EQ(g_writeCalls, 1);
    EXPECT_EQ(line.written(), Bytes({'h', 'e'}));
    // The line is dead: a read waits out its time and comes back empty, errors are not known.
    IO_Read(1, 30, 1, RecordRead, 0);
    ASSERT_EQ(g_readCalls, 1);
    EXPECT_TRUE(SeenReads()[0].bytes.empty());
    uint32_t errors = 0;
    COMSTAT stat{};
    EXPECT_EQ(IO_ClearCommError(&errors, &stat), 0);
    IO_Writen("again", 5, 50, 1, RecordWrite, 0);
    EXPECT_EQ(g_writeCalls, 2);
}

TEST_F(PortTest, AWriteThatCannotStartGoesPolledForGood) {
    FakeLine line;
    UseMode(ttyline::IOMODE_COMPLETION);
    ASSERT_EQ(OpenPort(1), 1);
    line.failWriteStart(true);
    IO_Writen("q", 1, 100, 1, RecordWrite, 0);
    EXPECT_EQ(g_writeCalls, 1);
    EXPECT_EQ(ttyline::g_port.m_nIoMode, ttyline::IOMODE_POLLED);
}

TEST_P(Transmit, AReadAndAWriteNeverRunTogether) {
    FakeLine line;
    ASSERT_EQ(OpenPort(1), 1);
    std::thread reads([&] {
        for (int i = 0; i < 200; ++i) {
            if (i % 3 == 0)
                line.deliver(Bytes({i & 0xFF}));
            IO_Read(1, 2, 1, RecordRead, 0);
        }
    });
    for (int i = 0; i < 200; ++i) {
        const uint8_t b = static_cast<uint8_t>(i);
        IO_Writen(&b, 1, 100, i % 2, RecordWrite, 0);
    }
    reads.join();
    EXPECT_EQ(IO_WaitForCompletion(), 0);
    EXPECT_FALSE(line.readAndWriteOverlapped());
    EXPECT_EQ(g_readCalls, 200);
    EXPECT_EQ(g_writeCalls, 200);
    EXPECT_EQ(line.written().size(), 200u);
}

// A read that only waits for bytes lets writes through, and then goes on waiting: each byte
// is on the line while the read is still in progress (its time-out is far off), and the read
// still completes with the byte that comes later.
TEST_P(Transmit, WritesGoOutWhileAReadWaits) {
    PtyPair pty;
    pty.mapAsPort(33);
    ASSERT_EQ(OpenPort(33), 1);
    IO_Read(1, 20000, 0, RecordRead, 0);
    ASSERT_TRUE(waitFor([] { return ttyline::g_port.m_bReaderWaiting.load() != 0; }));
    for (const char* bytes : {"a", "bc", "d"}) {
        const auto n = static_cast<int32_t>(std::strlen(bytes));
        IO_Writen(bytes, n, 5000, 0, RecordWrite, 0);
        EXPECT_EQ(pty.receive(size_t(n)), std::vector<uint8_t>(bytes, bytes + n));
        EXPECT_EQ(g_readCalls, 0) << "the read ended before the write went out";
    }
    EXPECT_TRUE(waitFor([] { return g_writeCalls == 3; }));
    pty.send(std::string("r"));
    EXPECT_EQ(IO_WaitForReadCompletion(), 0);
    ASSERT_EQ(g_readCalls, 1);
    EXPECT_EQ(SeenReads()[0].bytes, Bytes({'r'}));
}

// Stepping aside keeps the rule that a read and a write never run together, also when the
// writes come while reads wait and while they complete, with slow sending as well.
TEST_P(Transmit, WritesThroughAWaitingReadNeverOverlapIt) {
    FakeLine line;
    ASSERT_EQ(OpenPort(1), 1);
    std::vector<uint8_t> sent;
    for (int round = 0; round < 2; ++round) {
        IO_SlowSend(round);
        IO_Read(3, 20000, 0, RecordRead, 0);
        for (int i = 0; i < 30; ++i) {
            const auto b = static_cast<uint8_t>(round * 100 + i);
            sent.push_back(b);
            IO_Writen(&b, 1, 5000, i % 2, RecordWrite, 0);
        }
        IO_WaitForWriteCompletion();
        EXPECT_EQ(g_readCalls, round) << "the read ended before the writes went out";
        line.deliver(Bytes({1, 2, 3}));
        EXPECT_EQ(IO_WaitForReadCompletion(), 0);
        ASSERT_EQ(g_readCalls, round + 1);
        EXPECT_EQ(SeenReads().back().bytes, Bytes({1, 2, 3}));
    }
    EXPECT_EQ(line.written(), sent);
    EXPECT_FALSE(line.readAndWriteOverlapped());
}

TEST_P(Transmit, AWriteHeldOffByXoffEndsAfterItsTimeOutWithoutSpinning) {
    PtyPair pty;
    pty.mapAsPort(32);
    ASSERT_EQ(OpenPort(32, IO_FLOW_SOFTWARE), 1);
    pty.send(Bytes({0x13}));  // the other side says XOFF
    // The line discipline acts on it once it has seen it; a read gives it the time to.
    IO_Read(1, 50, 1, RecordRead, 0);
    const std::vector<uint8_t> block(64 * 1024, 'h');
    const double before = processCpuSeconds();
    IO_Writen(block.data(), static_cast<int32_t>(block.size()), 500, 1, RecordWrite, 0);
    const double used = processCpuSeconds() - before;
    EXPECT_EQ(g_writeCalls, 1);
    EXPECT_LT(used, 0.2) << "processor seconds while held off";
    EXPECT_TRUE(pty.receive(1, std::chrono::milliseconds(100)).empty());
    pty.send(Bytes({0x11}));  // XON: the line moves again
    IO_Writen("ok", 2, 2000, 1, nullptr, 0);
    const std::vector<uint8_t> after = pty.receive(block.size() + 2, std::chrono::seconds(2));
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(after.end() - 2, after.end()), Bytes({'o', 'k'}));
}

std::atomic<int> g_writeErrno{-1};
int32_t RecordWriteErrno(uint32_t) {
    g_writeErrno = errno;
    return 0;
}

// The callback says what became of the bytes: taken, timed out, or cut short by a close, which
// does not wait out a write the line holds back (its time-out here is a minute).
TEST_P(Transmit, AWriteHeldOffSaysWhyAndAnOfflineCutsItShort) {
    PtyPair pty;
    pty.mapAsPort(39);
    ASSERT_EQ(OpenPort(39, IO_FLOW_SOFTWARE), 1);
    IO_Writen("a", 1, 1000, 1, RecordWriteErrno, 0);
    EXPECT_EQ(g_writeErrno, 0);
    EXPECT_EQ(pty.receive(1), Bytes({'a'}));
    pty.send(Bytes({0x13}));  // XOFF
    IO_Read(1, 50, 1, RecordRead, 0);
    const std::vector<uint8_t> block(64 * 1024, 'h');
    IO_Writen(block.data(), static_cast<int32_t>(block.size()), 100, 1, RecordWriteErrno, 0);
    EXPECT_EQ(g_writeErrno, ETIMEDOUT);
    g_writeErrno = -1;
    IO_Writen(block.data(), static_cast<int32_t>(block.size()), 60000, 0, RecordWriteErrno, 0);
    ASSERT_TRUE(waitFor([] { return ttyline::g_port.m_bWriting.load() != 0; }));
    EXPECT_EQ(IO_Offline(1), 1);
    EXPECT_EQ(g_writeErrno, ECANCELED);
}

INSTANTIATE_TEST_SUITE_P(Modes, Transmit,
                         ::testing::Values(ttyline::IOMODE_COMPLETION, ttyline::IOMODE_POLLED),
                         ModeName);
INSTANTIATE_TEST_SUITE_P(Modes, SlowTimes,
                         ::testing::Values(ttyline::IOMODE_COMPLETION, ttyline::IOMODE_POLLED),
                         ModeName);

}  // namespace
