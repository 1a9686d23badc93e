// SPDX-License-Identifier: MIT
// Opening, going off line, the engines' lives, the device-control block of IO_Online, and the
// calls that other threads make while a port opens and closes.
#include <sys/ioctl.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "port_fixture.h"

using namespace port_test;
using testing_support::FakeLine;
using testing_support::openDescriptorCount;
using testing_support::PtyPair;
using testing_support::threadCount;
using testing_support::threadsAtMost;
using testing_support::waitFor;

namespace {

uint32_t FlagsWord(const DCB& dcb) {
    uint32_t word = 0;
    std::memcpy(&word, reinterpret_cast<const uint8_t*>(&dcb) + 8, sizeof word);
    return word;
}

class Lifecycle : public PortTest {};

TEST(IoMode, ChosenWhenTheLibraryLoads) {
    // Runs first in its own process (see CMakeLists.txt) with and without TTYLINE_IOMODE.
    EXPECT_EQ(ttyline::g_port.m_nIoMode.load(), LoadTimeMode());
}

TEST_F(Lifecycle, BeforeAnyOpenOfflineSucceedsAndWaitsReturnAtOnce) {
    EXPECT_EQ(IO_Offline(1), 1);
    EXPECT_EQ(IO_Offline(0), 1);
    EXPECT_EQ(IO_WaitForReadCompletion(), -1);
    EXPECT_EQ(IO_WaitForWriteCompletion(), -1);
    EXPECT_EQ(IO_WaitForCompletion(), -1);
    uint32_t errors = 7;
    COMSTAT stat{};
    stat.cbInQue = 9;
    EXPECT_EQ(IO_ClearCommError(&errors, &stat), 0);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(stat.cbInQue, 0u);
    // No port open: no callback, and the input buffer is emptied.
    IO_Read(1, 10, 1, RecordRead, 0);
    IO_Writen("x", 1, 10, 1, RecordWrite, 0);
    EXPECT_EQ(g_readCalls, 0);
    EXPECT_EQ(g_writeCalls, 0);
    EXPECT_EQ(IO_GetInputLength(), 0);
}

TEST_F(Lifecycle, ReopenBeforeAnyOpenAsksForPortZero) {
    FakeLine line;
    ttyline::g_port.m_nPort = 0;
    std::memset(&ttyline::g_port.m_dcb, 0, sizeof(DCB));
    EXPECT_EQ(IO_ReOnlineDCB(), 0);
    EXPECT_EQ(line.lastPort(), 0);
    EXPECT_EQ(line.opens(), 0);
}

TEST_F(Lifecycle, OnlyTheLowEightBitsOfThePortCount) {
    FakeLine line;
    ASSERT_EQ(OpenPort(257), 1);
    EXPECT_EQ(line.lastPort(), 1);
    EXPECT_EQ(ttyline::g_port.m_nPort, 1);
}

TEST_F(Lifecycle, DefaultSettingsGiveTheKnownBytes) {
    FakeLine line;
    ASSERT_EQ(OpenPort(1), 1);
    const DCB dcb = line.lastState();
    const std::vector<uint8_t> expected =
        Bytes({0x1C, 0x00, 0x00, 0x00, 0x80, 0x25, 0x00, 0x00, 0x91, 0x10, 0x00, 0x00, 0x00, 0x00,
               0x00, 0x08, 0x00, 0x02, 0x08, 0x00, 0x00, 0x11, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00});
    const auto* raw = reinterpret_cast<const uint8_t*>(&dcb);
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + sizeof dcb), expected);
    // The port object keeps the same copy for reopening.
    EXPECT_EQ(std::memcmp(&ttyline::g_port.m_dcb, &dcb, sizeof dcb), 0);
}

struct FlowCase {
    const char* name;
    int32_t flow;
    int32_t parity;
    uint32_t flags;
    unsigned cts, dtr, txContinue, outX, inX, rts;
};

class FlowControl : public PortTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(FlowControl, ComposesTheFlagsWord) {
    const FlowCase& c = GetParam();
    FakeLine line;
    ASSERT_EQ(IO_Online(1, 115200, c.flow, c.parity, 7, TWOSTOPBITS, 10000, 10000), 1);
    const DCB dcb = line.lastState();
    EXPECT_EQ(FlagsWord(dcb), c.flags);
    EXPECT_EQ(dcb.fOutxCtsFlow, c.cts);
    EXPECT_EQ(dcb.fDtrControl, c.dtr);
    EXPECT_EQ(dcb.fTXContinueOnXoff, c.txContinue);
    EXPECT_EQ(dcb.fOutX, c.outX);
    EXPECT_EQ(dcb.fInX, c.inX);
    EXPECT_EQ(dcb.fRtsControl, c.rts);
    EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
    EXPECT_EQ(dcb.fDsrSensitivity, 0u);
    EXPECT_EQ(dcb.BaudRate, 115200u);
    EXPECT_EQ(dcb.ByteSize, 7);
    EXPECT_EQ(dcb.Parity, static_cast<uint8_t>(c.parity));
    EXPECT_EQ(dcb.StopBits, TWOSTOPBITS);
    EXPECT_EQ(dcb.XonLim, 2048);
    EXPECT_EQ(dcb.XoffLim, 512);
    EXPECT_EQ(dcb.XonChar, 0x11);
    EXPECT_EQ(dcb.XoffChar, 0x13);
    EXPECT_EQ(dcb.wReserved, 0);
    EXPECT_EQ(dcb.wReserved1, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, FlowControl,
    ::testing::Values(FlowCase{"None", 0, NOPARITY, 0x1091, 0, 1, 1, 0, 0, 1},
                      FlowCase{"NoneOdd", 0, ODDPARITY, 0x1093, 0, 1, 1, 0, 0, 1},
                      FlowCase{"Software", 1, NOPARITY, 0x1311, 0, 1, 0, 1, 1, 1},
                      FlowCase{"SoftwareEven", 1, EVENPARITY, 0x1313, 0, 1, 0, 1, 1, 1},
                      FlowCase{"Hardware", 2, NOPARITY, 0x20A5, 1, 2, 1, 0, 0, 2},
                      FlowCase{"HardwareSpace", 2, SPACEPARITY, 0x20A7, 1, 2, 1, 0, 0, 2},
                      FlowCase{"OtherCode", 3, NOPARITY, 0x1091, 0, 1, 1, 0, 0, 1},
                      FlowCase{"LowBitsOfSoftware", 0x101, NOPARITY, 0x1311, 0, 1, 0, 1, 1, 1},
                      FlowCase{"LowBitsOfHardware", 0x7702, MARKPARITY, 0x20A7, 1, 2, 1, 0, 0, 2}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Lifecycle, OpenWhileOnLineEndsTheEnginesAndClosesFirst) {
    FakeLine line;
    ASSERT_EQ(OpenPort(1), 1);
    const int threadsOnLine = threadCount();
    ASSERT_EQ(OpenPort(2), 1);
    EXPECT_EQ(line.liveAtLastOpen(), 0);
    EXPECT_EQ(line.liveDevices(), 1);
    EXPECT_TRUE(threadsAtMost(threadsOnLine));
    // The new engines work.
    line.deliver(Bytes({0x42}));
    IO_Read(1, 5000, 1, RecordRead, 3);
    ASSERT_EQ(g_readCalls, 1);
    EXPECT_EQ(SeenReads()[0].bytes, Bytes({0x42}));
}

TEST_F(Lifecycle, OfflineWithoutWaitingLeavesTheBusyPortOpen) {
    FakeLine line;
    ASSERT_EQ(OpenPort(1), 1);
    // A read in progress keeps the reader from ending at once.
    IO_Read(1, 300, 0, RecordRead, 0);
    ASSERT_TRUE(waitFor([&] { return line.readTimedCalls() + line.clearErrorCalls() > 0; }));
    EXPECT_EQ(IO_Offline(0), 0);
    uint32_t errors = 0;
    COMSTAT stat{};
    EXPECT_EQ(IO_ClearCommError(&errors, &stat), 1);
    EXPECT_EQ(IO_Offline(1), 1);
    EXPECT_EQ(IO_ClearCommError(&errors, &stat), 0);
    EXPECT_EQ(line.liveDevices(), 0);
    EXPECT_EQ(g_readCalls, 1);  // the read in progress was finished
}

TEST_F(Lifecycle, RequestsWhileStoppingAreRefused) {
    FakeLine line;
    ASSERT_EQ(OpenPort(1), 1);
    line.stallWriteCalls({0});
    IO_Writen("a", 1, 300, 0, RecordWrite, 0);
    ASSERT_TRUE(waitFor([&] { return line.writeCalls() == 1; }));
    ASSERT_EQ(IO_Offline(0), 0);  // the busy writer has not ended: the port is Stopping
    line.deliver(Bytes({1, 2, 3}));
    IO_Read(1, 50, 0, RecordRead, 0);
    IO_Writen("b", 1, 50, 0, RecordWrite, 0);
    // No wait hangs, and nothing refused is carried out.
    EXPECT_EQ(IO_WaitForCompletion(), 0);
    IO_Read(1, 50, 1, RecordRead, 0);
    EXPECT_EQ(IO_Offline(1), 1);
    EXPECT_EQ(g_readCalls, 0);
    EXPECT_EQ(g_writeCalls, 1);  // the write in progress was finished
    EXPECT_EQ(line.queued(), 3u);
    // A new open starts afresh.
    ASSERT_EQ(OpenPort(1), 1);
    IO_Read(3, 5000, 1, RecordRead, 0);
    ASSERT_EQ(g_readCalls, 1);
    EXPECT_EQ(SeenReads()[0].bytes, Bytes({1, 2, 3}));
}

struct FailCase {
    const char* name;
    void (FakeLine::*fail)(bool);
};

class FailedOpen : public PortTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailedOpen, ReturnsZeroAndLeavesNothingBehind) {
    FakeLine line;
    const int threads = threadCount();
    (line.*GetParam().fail)(true);
    EXPECT_EQ(OpenPort(1), 0);
    EXPECT_EQ(line.liveDevices(), 0);
    EXPECT_TRUE(threadsAtMost(threads));
    EXPECT_EQ(IO_WaitForCompletion(), -1);
    // Also when a port was on line before.
    (line.*GetParam().fail)(false);
    ASSERT_EQ(OpenPort(1), 1);
    (line.*GetParam().fail)(true);
    EXPECT_EQ(OpenPort(1), 0);
    EXPECT_EQ(line.liveDevices(), 0);
    EXPECT_TRUE(threadsAtMost(threads));
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedOpen,
                         ::testing::Values(FailCase{"Device", &FakeLine::failOpen},
                                           FailCase{"QueueSizes", &FakeLine::failSetup},
                                           FailCase{"Settings", &FakeLine::failSetState}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Lifecycle, MissingDeviceFailsWithoutDescriptorOrThread) {
    setenv("TTYLINE_COM9", "/nonexistent/ttyline-test", 1);
    const int threads = threadCount();
    const int fds = openDescriptorCount();
    EXPECT_EQ(OpenPort(9), 0);
    EXPECT_TRUE(threadsAtMost(threads));
    EXPECT_EQ(openDescriptorCount(), fds);
    unsetenv("TTYLINE_COM9");
}

TEST_F(Lifecycle, AThousandCyclesLeakNoThreadOrDescriptor) {
    PtyPair pty;
    pty.mapAsPort(11);
    ASSERT_EQ(OpenPort(11), 1);  // the first open may set up what stays (the clock, the heap)
    ASSERT_EQ(IO_Offline(1), 1);
    const int threads = threadCount();
    const int fds = openDescriptorCount();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(OpenPort(11), 1) << "cycle " << i;
        if (i % 100 == 0)
            IO_Read(1, 0, 1, RecordRead, 0);
        ASSERT_EQ(IO_Offline(1), 1) << "cycle " << i;
    }
    EXPECT_TRUE(threadsAtMost(threads));
    EXPECT_EQ(openDescriptorCount(), fds);
}

int32_t OfflineFromCallback(uint32_t) {
    RecordRead(0);
    return IO_Offline(0);
}

int32_t OfflineFromWriteCallback(uint32_t) {
    RecordWrite(0);
    return IO_Offline(0);
}

TEST_F(Lifecycle, CallbacksMayGoOfflineWithoutWaiting) {
    FakeLine line;
    ASSERT_EQ(OpenPort(1), 1);
    line.deliver(Bytes({7}));
    IO_Read(1, 1000, 0, OfflineFromCallback, 0);
    ASSERT_TRUE(waitFor([] { return g_readCalls == 1; }));
    EXPECT_EQ(IO_Offline(1), 1);

    ASSERT_EQ(OpenPort(1), 1);
    IO_Writen("w", 1, 1000, 0, OfflineFromWriteCallback, 0);
    ASSERT_TRUE(waitFor([] { return g_writeCalls == 1; }));
    EXPECT_EQ(IO_Offline(1), 1);
    EXPECT_EQ(line.written(), Bytes({'w'}));
}

std::atomic<int32_t> g_reopenResult{-1};
std::atomic<int32_t> g_offlineResult{-1};

// What a callback may do when the line must be set up again: go off line without waiting,
// then open, which reopens in place on the engine thread.
int32_t OfflineThenReopen(const std::atomic<uint32_t>& otherEngineId) {
    g_offlineResult = IO_Offline(0);
    // The other engine, idle and told to stop, must not end before the reopen tells it to go
    // on: give it every chance to (an engine's id goes back to 0 when it ends).
    waitFor([&] { return otherEngineId == 0; }, std::chrono::milliseconds(100));
    DCB dcb;
    std::memcpy(&dcb, &ttyline::g_port.m_dcb, sizeof dcb);
    g_reopenResult = IO_OnlineDCB(1, &dcb, 10000, 10000);
    return 0;
}

int32_t ReadOfflineThenReopen(uint32_t) {
    OfflineThenReopen(ttyline::g_port.m_dwWriterId);
    return RecordRead(0);
}

int32_t WriteOfflineThenReopen(uint32_t) {
    OfflineThenReopen(ttyline::g_port.m_dwReaderId);
    return RecordWrite(0);
}

TEST_F(Lifecycle, ACallbackMayGoOfflineAndThenReopen) {
    for (const bool fromRead : {true, false}) {
        FakeLine line;
        ASSERT_EQ(OpenPort(1), 1);
        g_offlineResult = -1;
        g_reopenResult = -1;
        g_readCalls = 0;
        g_writeCalls = 0;
        {
            std::lock_guard<std::mutex> lock(g_seenMutex);
            g_seen.clear();
        }
        if (fromRead) {
            line.deliver(Bytes({7}));
            IO_Read(1, 1000, 0, ReadOfflineThenReopen, 0);
        } else {
            IO_Writen("v", 1, 1000, 0, WriteOfflineThenReopen, 0);
        }
        const bool returned = waitFor([] { return g_readCalls + g_writeCalls == 1; });
        // Both engines still running, or the next request would wait for an engine gone.
        const bool running = waitFor([] { return ttyline::g_port.m_nReadPending == 0; }) &&
                             ttyline::g_port.m_dwReaderId != 0 && ttyline::g_port.m_dwWriterId != 0;
        if (!returned || !running) {
            // A thread waits for itself or for one gone: nothing can end this test run.
            ADD_FAILURE() << (returned ? "an engine ended under the reopen"
                                       : "the reopen on the engine thread deadlocked")
                          << " (callback of a " << (fromRead ? "read" : "write") << ")";
            std::fflush(stdout);
            std::_Exit(1);
        }
        EXPECT_EQ(g_offlineResult, 0);
        EXPECT_EQ(g_reopenResult, 1);
        EXPECT_EQ(line.liveDevices(), 1);
        // Both engines go on with the reopened port.
        line.deliver(Bytes({8}));
        IO_Read(1, 5000, 1, RecordRead, 0);
        IO_Writen("w", 1, 5000, 1, RecordWrite, 0);
        EXPECT_EQ(g_readCalls + g_writeCalls, 3) << (fromRead ? "read" : "write");
        EXPECT_EQ(SeenReads().back().bytes, Bytes({8}));
        EXPECT_EQ(line.written(), fromRead ? Bytes({'w'}) : Bytes({'v', 'w'}));
        EXPECT_EQ(IO_Offline(1), 1);
        EXPECT_EQ(ttyline::g_port.m_dwReaderId, 0u);
        EXPECT_EQ(ttyline::g_port.m_dwWriterId, 0u);
    }
}

int32_t ReopenFromCallback(uint32_t) {
    g_reopenResult = IO_ReOnlineDCB();
    return RecordRead(0);
}

TEST_F(Lifecycle, AnOpenOnAnEngineThreadReopensInPlace) {
    // On a pseudo-terminal, so the port's locks must be gone before the same port opens again.
    PtyPair pty;
    pty.mapAsPort(12);
    ASSERT_EQ(OpenPort(12), 1);
    const int threads = threadCount();
    const uint32_t reader = ttyline::g_port.m_dwReaderId;
    pty.send(std::string("a"));
    IO_Read(1, 5000, 1, ReopenFromCallback, 0);
    ASSERT_EQ(g_readCalls, 1);
    EXPECT_EQ(g_reopenResult, 1);
    EXPECT_EQ(ttyline::g_port.m_dwReaderId, reader);
    EXPECT_TRUE(threadsAtMost(threads));
    // The engines go on with the reopened port.
    pty.send(std::string("b"));
    IO_Read(1, 5000, 1, RecordRead, 0);
    IO_Writen("c", 1, 5000, 1, nullptr, 0);
    EXPECT_EQ(pty.receive(1), Bytes({'c'}));
    ASSERT_EQ(g_readCalls, 2);
    EXPECT_EQ(SeenReads()[1].bytes, Bytes({'b'}));
}

int32_t ReopenFromWriteCallback(uint32_t) {
    g_reopenResult = IO_ReOnlineDCB();
    return RecordWrite(0);
}

TEST_F(Lifecycle, AWriteCallbackReopensWhileTheReaderHoldsTheDevice) {
    // The reader keeps its own reference to the open device between reads: a reopen from the
    // other engine's callback must still close the old device before the same port opens.
    PtyPair pty;
    pty.mapAsPort(12);
    ASSERT_EQ(OpenPort(12), 1);
    pty.send(std::string("a"));
    IO_Read(1, 5000, 1, RecordRead, 0);
    ASSERT_EQ(g_readCalls, 1);
    g_reopenResult = -1;
    IO_Writen("w", 1, 5000, 0, ReopenFromWriteCallback, 0);
    EXPECT_EQ(pty.receive(1), Bytes({'w'}));
    // A wait would end at once while the callback has the port closed: watch the callback.
    ASSERT_TRUE(waitFor([] { return g_writeCalls == 1; }));
    EXPECT_EQ(g_reopenResult, 1);
    // Both engines go on with the reopened port.
    pty.send(std::string("b"));
    IO_Read(1, 5000, 1, RecordRead, 0);
    ASSERT_EQ(g_readCalls, 2);
    EXPECT_EQ(SeenReads()[1].bytes, Bytes({'b'}));
    IO_Writen("c", 1, 5000, 1, nullptr, 0);
    EXPECT_EQ(pty.receive(1), Bytes({'c'}));
}

TEST_F(Lifecycle, RequestsAndWaitsRaceSafelyWithOpensOnAnotherThread) {
    // A client that reads and writes on one thread while another sets the line up again: the
    // requests and waits find the engines while the opens replace them (the sanitizer builds
    // see any unguarded look, or an engine used after it was freed).
    FakeLine line;
    ASSERT_EQ(OpenPort(1), 1);
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::thread client([&] {
        while (!done) {
            IO_Read(1, 0, 1, RecordRead, 0);
            IO_Writen("r", 1, 100, 0, nullptr, 0);
            IO_WaitForCompletion();
            rounds.fetch_add(1);
        }
    });
    int opens = 0;
    for (int i = 0; i < 300; ++i) {
        opens += OpenPort(1);
        // Let the client in between the opens now and then.
        const int seen = rounds;
        if (i % 4 == 0)
            waitFor([&] { return rounds > seen + 1; }, std::chrono::milliseconds(200));
    }
    done = true;
    // Going off line sets free a request stored just as an open came, which no engine takes.
    EXPECT_EQ(IO_Offline(1), 1);
    client.join();
    EXPECT_EQ(opens, 300);
    EXPECT_GT(rounds, 0);
    EXPECT_EQ(line.liveDevices(), 0);
}

TEST_F(Lifecycle, WithoutACancelRoutineATimedOutReadReopens) {
    FakeLine line;
    ASSERT_EQ(OpenPort(1), 1);
    const ttyline::CancelIoFunction saved = ttyline::g_pfnCancelIo;
    ttyline::g_pfnCancelIo = nullptr;
    IO_Read(1, 20, 1, RecordRead, 0);
    ttyline::g_pfnCancelIo = saved;
    if (ttyline::g_port.m_nIoMode == ttyline::IOMODE_COMPLETION) {
        EXPECT_EQ(line.opens(), 2);
    }
    EXPECT_EQ(line.liveDevices(), 1);
    EXPECT_EQ(g_readCalls, 1);
    line.deliver(Bytes({9}));
    IO_Read(1, 5000, 1, RecordRead, 0);
    ASSERT_EQ(g_readCalls, 2);
    EXPECT_EQ(SeenReads()[1].bytes, Bytes({9}));
}

TEST_F(Lifecycle, LineErrorsAreReportedOnceAndAGoneDeviceFails) {
    FakeLine line;
    ASSERT_EQ(OpenPort(1), 1);
    line.reportErrors(CE_FRAME | CE_BREAK);
    line.deliver(Bytes({1, 2}));
    uint32_t errors = 0;
    COMSTAT stat{};
    ASSERT_EQ(IO_ClearCommError(&errors, &stat), 1);
    EXPECT_EQ(errors, CE_FRAME | CE_BREAK);
    EXPECT_EQ(stat.cbInQue, 2u);
    ASSERT_EQ(IO_ClearCommError(&errors, nullptr), 1);
    EXPECT_EQ(errors, 0u);
    line.vanish();
    EXPECT_EQ(IO_ClearCommError(&errors, &stat), 0);
}

TEST_F(Lifecycle, LineErrorQuestionsRaceSafelyWithReadsOpensAndCloses) {
    PtyPair pty;
    pty.mapAsPort(13);
    std::atomic<bool> stop{false};
    // The terminal's timer and paste thread ask for line errors at any moment.
    auto ask = [&] {
        while (!stop) {
            uint32_t errors = 0;
            COMSTAT stat{};
            IO_ClearCommError(&errors, &stat);
        }
    };
    std::thread a(ask), b(ask);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(OpenPort(13), 1);
        pty.send(std::string("xy"));
        IO_Read(2, 2000, 1, RecordRead, 0);
        IO_Offline(i % 2);
    }
    stop = true;
    a.join();
    b.join();
    EXPECT_EQ(g_readCalls, 100);
}

}  // namespace
