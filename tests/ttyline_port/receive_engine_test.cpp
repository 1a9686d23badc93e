// SPDX-License-Identifier: MIT
// The reader in both modes: time-outs, partial input, the tick's wrap, line errors, a line that
// has gone, and the terminal's chain of one-byte reads.
#include <unistd.h>

#include <cstdio>
#include <random>
#include <thread>

#include "port_fixture.h"

using namespace port_test;
using testing_support::FakeLine;
using testing_support::processCpuSeconds;
using testing_support::PtyPair;
using testing_support::waitFor;

namespace {

class Receive : public ModeTest {};
class ReceiveFake : public PortTest {};

bool QueuedAtLeast(uint32_t n) {
    uint32_t errors = 0;
    COMSTAT stat{};
    return IO_ClearCommError(&errors, &stat) != 0 && stat.cbInQue >= n;
}

TEST_P(Receive, ACountOfZeroOrLessReadsNothing) {
    FakeLine line;
    ASSERT_EQ(OpenPort(1), 1);
    line.deliver(Bytes({1}));
    EXPECT_EQ(IO_Read(0, 10, 1, RecordRead, 0), 0);
    EXPECT_EQ(IO_Read(-5, 10, 1, RecordRead, 0), 0);
    EXPECT_EQ(IO_WaitForReadCompletion(), 0);
    EXPECT_EQ(g_readCalls, 0);
    EXPECT_EQ(line.readTimedCalls() + line.readQueuedCalls() + line.clearErrorCalls(), 0);
    EXPECT_EQ(line.queued(), 1u);
}

TEST_P(Receive, NoByteWithinTheTimeOutCallsBackOnceWithNothing) {
    PtyPair pty;
    pty.mapAsPort(21);
    ASSERT_EQ(OpenPort(21), 1);
    EXPECT_EQ(IO_Read(1, 50, 1, RecordRead, 77), 0);
    const auto seen = SeenReads();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].bytes.empty());
    EXPECT_TRUE(seen[0].terminated);
    EXPECT_EQ(seen[0].user, 77u);
}

TEST_P(Receive, ThreeOfFiveBytes) {
    PtyPair pty;
    pty.mapAsPort(22);
    ASSERT_EQ(OpenPort(22), 1);
    pty.send(Bytes({'a', 0, 'c'}));
    ASSERT_TRUE(waitFor([] { return QueuedAtLeast(3); }));
    IO_Read(5, 100, 1, RecordRead, 0);
    ASSERT_EQ(g_readCalls, 1);
    if (Polled()) {
        // All or nothing: the three stay queued for the next read.
        EXPECT_TRUE(SeenReads()[0].bytes.empty());
        IO_Read(3, 1000, 1, RecordRead, 0);
        ASSERT_EQ(g_readCalls, 2);
        EXPECT_EQ(SeenReads()[1].bytes, Bytes({'a', 0, 'c'}));
    } else {
        EXPECT_EQ(SeenReads()[0].bytes, Bytes({'a', 0, 'c'}));
    }
    EXPECT_TRUE(SeenReads().back().terminated);
}

TEST_P(Receive, AZeroByteIsDeliveredAsLengthOne) {
    PtyPair pty;
    pty.mapAsPort(23);
    ASSERT_EQ(OpenPort(23), 1);
    pty.send(Bytes({0}));
    IO_Read(1, 5000, 1, RecordRead, 0);
    ASSERT_EQ(g_readCalls, 1);
    EXPECT_EQ(SeenReads()[0].bytes, Bytes({0}));
}

std::atomic<bool> g_secondIssued{false};
std::atomic<int> g_lengthAtEnd{-1};
std::atomic<bool> g_pendingInCallback{false};

int32_t HoldFirstRead(uint32_t) {
    g_pendingInCallback = ttyline::g_port.m_nReadPending != 0;
    // Stay inside the callback until the second IO_Read is surely under way.
    waitFor([] { return g_secondIssued.load(); });
    for (int i = 0; i < 2000; ++i)
        std::this_thread::yield();
    g_lengthAtEnd = IO_GetInputLength();
    return RecordRead(0);
}

TEST_P(Receive, ASecondReadEmptiesTheBufferOnlyAfterTheFirstCallback) {
    FakeLine line;
    ASSERT_EQ(OpenPort(1), 1);
    g_secondIssued = false;
    line.deliver(Bytes({0x55}));
    IO_Read(1, 5000, 0, HoldFirstRead, 0);
    g_secondIssued = true;
    IO_Read(1, 5000, 0, RecordRead, 1);
    // Returned only once the first callback had returned with its byte still there.
    EXPECT_EQ(g_readCalls, 1);
    EXPECT_EQ(g_lengthAtEnd, 1);
    EXPECT_TRUE(g_pendingInCallback);
    EXPECT_EQ(IO_GetInputLength(), 0);
    line.deliver(Bytes({0x66}));
    EXPECT_EQ(IO_WaitForReadCompletion(), 0);
    ASSERT_EQ(g_readCalls, 2);
    EXPECT_EQ(SeenReads()[0].bytes, Bytes({0x55}));
    EXPECT_EQ(SeenReads()[1].bytes, Bytes({0x66}));
}

TEST_F(ReceiveFake, APolledReadOfZeroMillisecondsAsksOnce) {
    FakeLine line;
    UseMode(ttyline::IOMODE_POLLED);
    ASSERT_EQ(OpenPort(1), 1);
    IO_Read(1, 0, 1, RecordRead, 0);
    EXPECT_EQ(line.clearErrorCalls(), 1);
    EXPECT_EQ(line.waitInputCalls(), 0);
    line.deliver(Bytes({4}));
    IO_Read(1, 0, 1, RecordRead, 0);
    EXPECT_EQ(line.clearErrorCalls(), 2);
    ASSERT_EQ(g_readCalls, 2);
    EXPECT_TRUE(SeenReads()[0].bytes.empty());
    EXPECT_EQ(SeenReads()[1].bytes, Bytes({4}));
}

TEST_F(ReceiveFake, TheTickWrappingNeitherShortensNorLengthensAPolledRead) {
    // The fake's waits move the clock by 25 ms each, so a 100 ms read asks at 0, 25, 50, 75 and
    // 100 ms: five questions, wherever the clock starts.
    struct Case {
        uint32_t start;
        int questions;
    };
    for (const Case c : {Case{1000, 5}, Case{0xFFFFFFFFu - 40, 5}, Case{0xFFFFFFFFu, 5}}) {
        FakeLine line;
        line.useVirtualTime(25);
        UseMode(ttyline::IOMODE_POLLED);
        ASSERT_EQ(OpenPort(1), 1);
        ttyline::SetTickStart(c.start);
        IO_Read(1, 100, 1, RecordRead, 0);
        EXPECT_EQ(line.clearErrorCalls(), c.questions) << "start " << c.start;
        ASSERT_EQ(IO_Offline(1), 1);
    }
    EXPECT_EQ(g_readCalls, 3);
}

int32_t ReadWithLineError(uint32_t) {
    uint32_t errors = 0;
    COMSTAT stat{};
    IO_ClearCommError(&errors, &stat);
    std::lock_guard<std::mutex> lock(g_seenMutex);
    g_seen.push_back(
        {std::vector<uint8_t>(IO_GetInputBuffer(), IO_GetInputBuffer() + IO_GetInputLength()), true,
         errors});
    g_readCalls.fetch_add(1);
    return 0;
}

TEST_P(Receive, LineErrors) {
    FakeLine line;
    ASSERT_EQ(OpenPort(1), 1);
    line.reportErrors(CE_RXPARITY);
    line.deliver(Bytes({'p'}));
    IO_Read(1, 1000, 1, ReadWithLineError, 0);
    ASSERT_EQ(g_readCalls, 1);
    const Seen first = SeenReads()[0];
    if (Polled()) {
        // The engine's own question consumed the mask; the read ends at once, empty, and the
        // byte waits for the next one.
        EXPECT_TRUE(first.bytes.empty());
        EXPECT_EQ(first.user, 0u);
        IO_Read(1, 1000, 1, RecordRead, 0);
        EXPECT_EQ(SeenReads()[1].bytes, Bytes({'p'}));
    } else {
        EXPECT_EQ(first.bytes, Bytes({'p'}));
        EXPECT_EQ(first.user, CE_RXPARITY);  // the callback's own question finds the error
    }
}

TEST_F(ReceiveFake, AReadThatCannotStartGoesPolledForGood) {
    FakeLine line;
    UseMode(ttyline::IOMODE_COMPLETION);
    ASSERT_EQ(OpenPort(1), 1);
    line.failReadStart(true);
    line.deliver(Bytes({1, 2}));
    IO_Read(2, 1000, 1, RecordRead, 0);
    ASSERT_EQ(g_readCalls, 1);
    EXPECT_EQ(SeenReads()[0].bytes, Bytes({1, 2}));
    EXPECT_EQ(ttyline::g_port.m_nIoMode, ttyline::IOMODE_POLLED);
    line.failReadStart(false);
    line.deliver(Bytes({3}));
    IO_Read(1, 1000, 1, RecordRead, 0);
    EXPECT_EQ(line.readTimedCalls(), 1);
    EXPECT_EQ(line.readQueuedCalls(), 2);
    // Across a new open too.
    ASSERT_EQ(OpenPort(1), 1);
    EXPECT_EQ(ttyline::g_port.m_nIoMode, ttyline::IOMODE_POLLED);
}

// Twenty 100 ms reads, each issued after the last has completed; returns processor seconds.
double ReadChain() {
    const double before = processCpuSeconds();
    for (int i = 0; i < 20; ++i)
        IO_Read(1, 100, 1, RecordRead, 0);
    return processCpuSeconds() - before;
}

TEST_P(Receive, AHungUpLineCostsNoMoreThanAnIdleOne) {
    PtyPair pty;
    pty.mapAsPort(24);
    ASSERT_EQ(OpenPort(24), 1);
    const double idle = ReadChain();
    pty.closeMaster();
    const double hungUp = ReadChain();
    EXPECT_EQ(g_readCalls, 40);
    for (const Seen& s : SeenReads())
        EXPECT_TRUE(s.bytes.empty());
    // Both are next to nothing; a busy loop would cost the better part of two seconds.
    EXPECT_LE(hungUp, idle + 0.1) << "idle " << idle << " s, hung up " << hungUp << " s";
}

// The terminal's chain: each callback hands its byte to the requesting thread, which issues
// the next one-byte read.
std::atomic<int> g_chainState{0};  // 0 waiting, 1 a read completed
std::atomic<int> g_chainLength{0};
std::atomic<uint8_t> g_chainByte{0};

int32_t ChainCallback(uint32_t) {
    const int32_t length = IO_GetInputLength();
    if (length == 1)
        g_chainByte.store(IO_GetInputBuffer()[0], std::memory_order_relaxed);
    g_chainLength.store(length, std::memory_order_relaxed);
    g_chainState.store(1, std::memory_order_release);
    return 0;
}

TEST_P(Receive, AMegabyteArrivesThroughOneByteReads) {
    PtyPair pty;
    pty.mapAsPort(25);
    ASSERT_EQ(OpenPort(25), 1);
    std::vector<uint8_t> stream(size_t{1} << 20);
    std::mt19937 random(20261222);
    for (auto& b : stream)
        b = static_cast<uint8_t>(random());
    std::thread feeder([&] { pty.send(stream); });

    std::vector<uint8_t> got;
    got.reserve(stream.size());
    std::thread chain([&] {
        int emptyInARow = 0;
        while (got.size() < stream.size() && emptyInARow < 50) {
            g_chainState.store(0, std::memory_order_relaxed);
            IO_Read(1, 100, 0, ChainCallback, 0);
            for (unsigned spins = 0; g_chainState.load(std::memory_order_acquire) == 0; ++spins) {
                if (spins < 20000)
                    std::this_thread::yield();
                else
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (g_chainLength.load(std::memory_order_relaxed) == 1) {
                got.push_back(g_chainByte.load(std::memory_order_relaxed));
                emptyInARow = 0;
            } else {
                ++emptyInARow;
            }
        }
    });
    chain.join();
    feeder.join();
    ASSERT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got == stream) << "bytes lost, doubled or out of order";
}

INSTANTIATE_TEST_SUITE_P(Modes, Receive,
                         ::testing::Values(ttyline::IOMODE_COMPLETION, ttyline::IOMODE_POLLED),
                         ModeName);

}  // namespace
