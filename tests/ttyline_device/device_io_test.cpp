// SPDX-License-Identifier: MIT
// Reading and writing through the device: the read-ahead buffer, time-outs, a hung-up line,
// output held off by XOFF, and the calls that may run at the same time.
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "device_fixture.h"

namespace {

using device_test::LineDcb;
using device_test::PtyPortTest;
using testing_support::processCpuSeconds;
using testing_support::waitFor;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> Pattern(size_t n, unsigned seed = 1) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(gen());
    return bytes;
}

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class DeviceIoTest : public PtyPortTest {
protected:
    void SetUp() override {
        m_device = OpenPty();
        ASSERT_TRUE(m_device);
        ASSERT_TRUE(m_device->SetState(LineDcb(115200)));
    }

    uint32_t InQueue() {
        uint32_t errors = 0;
        COMSTAT stat{};
        EXPECT_TRUE(m_device->ClearError(&errors, &stat));
        EXPECT_EQ(errors, 0u);
        return stat.cbInQue;
    }

    std::unique_ptr<ttyline::PosixDevice> m_device;
};

TEST_F(DeviceIoTest, BurstIsServedOneByteAtATimeFromOneRead) {
    const auto sent = Pattern(2000);
    m_pty.send(sent);
    ASSERT_TRUE(waitFor([&] { return InQueue() == sent.size(); }));

    const uint64_t callsBefore = m_device->ReadCalls();
    std::vector<uint8_t> got;
    for (size_t i = 0; i < sent.size(); ++i) {
        uint8_t byte = 0;
        uint32_t moved = 0;
        ASSERT_TRUE(m_device->ReadTimed(&byte, 1, 1000, &moved));
        ASSERT_EQ(moved, 1u) << "at byte " << i;
        got.push_back(byte);
        // cbInQue counts what the read-ahead buffer holds as well as the kernel's queue.
        if (i == 0) {
            EXPECT_EQ(InQueue(), sent.size() - 1);
        }
    }
    EXPECT_EQ(got, sent);
    EXPECT_LE(m_device->ReadCalls() - callsBefore, 2u);

    // Past the end of the burst a read waits for input before it asks the kernel, and asks
    // once more when its time is up.
    const uint64_t callsAtEnd = m_device->ReadCalls();
    uint8_t byte = 0;
    uint32_t moved = 99;
    ASSERT_TRUE(m_device->ReadTimed(&byte, 1, 50, &moved));
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(m_device->ReadCalls() - callsAtEnd, 1u);
}

// Polled mode waits for cbInQue to reach its count: bytes that arrive behind a partly taken
// read-ahead buffer must show up in it, not leave the read waiting out its time-out.
TEST_F(DeviceIoTest, BytesBehindTheReadAheadBufferReachThePolledCount) {
    m_pty.send("abc");
    ASSERT_TRUE(waitFor([&] { return InQueue() == 3; }));
    uint8_t first = 0;
    uint32_t moved = 0;
    ASSERT_TRUE(m_device->ReadTimed(&first, 1, 1000, &moved));
    ASSERT_EQ(moved, 1u);
    m_pty.send("defg");
    ASSERT_TRUE(waitFor([&] {
        if (InQueue() >= 6)
            return true;
        m_device->WaitInput(6, 50);
        return false;
    }));
    EXPECT_EQ(InQueue(), 6u);
    uint8_t rest[6] = {};
    ASSERT_EQ(m_device->ReadQueued(rest, 6), 6u);
    EXPECT_EQ(std::string(rest, rest + 6), "bcdefg");
    EXPECT_EQ(first, 'a');
}

TEST_F(DeviceIoTest, TimedReadReturnsWhatCameByTheTimeOut) {
    m_pty.send("abc");
    uint8_t buf[5] = {};
    uint32_t moved = 99;
    const auto start = Clock::now();
    ASSERT_TRUE(m_device->ReadTimed(buf, 5, 200, &moved));
    EXPECT_GE(MsSince(start), 200);
    ASSERT_EQ(moved, 3u);
    EXPECT_EQ(std::string(buf, buf + 3), "abc");

    // Nothing at all: 0 bytes after the time-out. A count of 0 moves nothing at once.
    ASSERT_TRUE(m_device->ReadTimed(buf, 1, 50, &moved));
    EXPECT_EQ(moved, 0u);
    ASSERT_TRUE(m_device->ReadTimed(buf, 0, 10000, &moved));
    EXPECT_EQ(moved, 0u);

    // Bytes that arrive during the wait complete the count.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        m_pty.send("wxyz");
    });
    ASSERT_TRUE(m_device->ReadTimed(buf, 4, 10000, &moved));
    late.join();
    EXPECT_EQ(moved, 4u);
    EXPECT_EQ(std::string(buf, buf + 4), "wxyz");
}

TEST_F(DeviceIoTest, QueuedReadTakesOnlyWhatIsThere) {
    m_pty.send("0123456789");
    ASSERT_TRUE(waitFor([&] { return InQueue() == 10; }));
    uint8_t buf[16] = {};
    EXPECT_EQ(m_device->ReadQueued(buf, 4), 4u);
    EXPECT_EQ(std::string(buf, buf + 4), "0123");
    EXPECT_EQ(InQueue(), 6u);
    EXPECT_EQ(m_device->ReadQueued(buf, 16), 6u);
    EXPECT_EQ(std::string(buf, buf + 6), "456789");
    EXPECT_EQ(m_device->ReadQueued(buf, 1), 0u);
}

TEST_F(DeviceIoTest, WaitInputReturnsOnInputOrAfterTheTimeOut) {
    auto start = Clock::now();
    m_device->WaitInput(1, 100);
    EXPECT_GE(MsSince(start), 100);

    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        m_pty.send("x");
    });
    start = Clock::now();
    m_device->WaitInput(1, 60000);
    late.join();
    EXPECT_LT(MsSince(start), 60000);
    EXPECT_EQ(InQueue(), 1u);
    uint8_t none = 0;
    EXPECT_EQ(m_device->ReadQueued(&none, 0), 0u);
    m_pty.send("yz");
    uint8_t byte = 0;
    uint32_t moved = 0;
    ASSERT_TRUE(waitFor([&] { return InQueue() == 3; }));
    ASSERT_TRUE(m_device->ReadTimed(&byte, 1, 100, &moved));
    // Two bytes wait: a polled read that wants three asks and waits, as its loop does, until
    // the one that comes behind them is counted, and not for the whole time-out.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        m_pty.send("w");
    });
    start = Clock::now();
    EXPECT_EQ(InQueue(), 2u);
    while (InQueue() < 3 && MsSince(start) < 60000)
        m_device->WaitInput(3, 60000);
    later.join();
    EXPECT_LT(MsSince(start), 60000);
    EXPECT_EQ(InQueue(), 3u);
}

TEST_F(DeviceIoTest, WritesReachTheOtherSide) {
    const auto data = Pattern(10000, 7);
    uint32_t moved = 0;
    std::vector<uint8_t> got;
    std::thread reader([&] { got = m_pty.receive(data.size()); });
    ASSERT_TRUE(
        m_device->WriteTimed(data.data(), static_cast<uint32_t>(data.size()), 10000, &moved));
    reader.join();
    EXPECT_EQ(moved, data.size());
    EXPECT_EQ(got, data);
    ASSERT_TRUE(m_device->WriteTimed(data.data(), 0, 10000, &moved));
    EXPECT_EQ(moved, 0u);
}

// The master closes: reads wait out their time-outs asleep, and the device reports failure.
TEST_F(DeviceIoTest, HungUpDeviceWaitsOutTimeOutsWithoutSpinning) {
    uint32_t errors = 0;
    COMSTAT stat{};
    ASSERT_TRUE(m_device->ClearError(&errors, &stat));
    m_pty.closeMaster();

    const double cpuBefore = processCpuSeconds();
    uint8_t buf[4];
    uint32_t moved = 99;
    auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(m_device->ReadTimed(buf, 4, 150, &moved));
        EXPECT_EQ(moved, 0u);
    }
    EXPECT_GE(MsSince(start), 450);
    start = Clock::now();
    m_device->WaitInput(1, 150);
    EXPECT_GE(MsSince(start), 150);
    // A spinning loop would have used about the whole 600 ms.
    EXPECT_LT(processCpuSeconds() - cpuBefore, 0.2);

    EXPECT_FALSE(m_device->ClearError(&errors, &stat));
    EXPECT_EQ(stat.cbInQue, 0u);
    EXPECT_EQ(m_device->ReadQueued(buf, 4), 0u);
    ASSERT_TRUE(m_device->WriteTimed(buf, 4, 150, &moved));
    EXPECT_LE(moved, 4u);
}

// The other side sends XOFF: the write waits asleep until its time-out, drops the rest, and
// output flows again after XON.
TEST_F(DeviceIoTest, WriteHeldOffByXoffCompletesAfterItsTimeOut) {
    ASSERT_TRUE(m_device->SetState(LineDcb(115200, IO_FLOW_SOFTWARE)));
    // The marker byte after XOFF shows that the line discipline has taken the XOFF.
    m_pty.send(std::vector<uint8_t>{0x13, 'M'});
    uint8_t byte = 0;
    uint32_t moved = 0;
    ASSERT_TRUE(m_device->ReadTimed(&byte, 1, 10000, &moved));
    ASSERT_EQ(moved, 1u);
    EXPECT_EQ(byte, 'M');

    const std::string text = "held back";
    const double cpuBefore = processCpuSeconds();
    const auto start = Clock::now();
    ASSERT_TRUE(m_device->WriteTimed(reinterpret_cast<const uint8_t*>(text.data()),
                                     static_cast<uint32_t>(text.size()), 300, &moved));
    EXPECT_GE(MsSince(start), 300);
    EXPECT_LT(moved, text.size());
    EXPECT_LT(processCpuSeconds() - cpuBefore, 0.15);
    const uint32_t heldBack = moved;

    m_pty.send(std::vector<uint8_t>{0x11});
    const auto early = m_pty.receive(heldBack, std::chrono::seconds(10));
    EXPECT_EQ(early.size(), heldBack);
    ASSERT_TRUE(m_device->WriteTimed(reinterpret_cast<const uint8_t*>("go"), 2, 10000, &moved));
    EXPECT_EQ(moved, 2u);
    const auto after = m_pty.receive(2);
    EXPECT_EQ(std::string(after.begin(), after.end()), "go");
}

// The terminal's threads: one reader, one writer and two threads asking for line errors, all
// on one device at once. Nothing may be lost or doubled (and ThreadSanitizer watches).
TEST_F(DeviceIoTest, ReaderWriterAndErrorQueriesRunTogether) {
    const auto inbound = Pattern(50000, 3);
    const auto outbound = Pattern(50000, 4);
    std::atomic<bool> done{false};

    std::thread feeder([&] { m_pty.send(inbound); });
    std::vector<uint8_t> drained;
    std::thread drainer(
        [&] { drained = m_pty.receive(outbound.size(), std::chrono::seconds(60)); });
    // Each side gives up after ten seconds without progress, so a fault fails instead of
    // hanging the test.
    std::vector<uint8_t> got;
    std::thread reader([&] {
        uint8_t byte = 0;
        uint32_t moved = 0;
        auto progress = Clock::now();
        while (got.size() < inbound.size() && Clock::now() - progress < std::chrono::seconds(10)) {
            ASSERT_TRUE(m_device->ReadTimed(&byte, 1, 100, &moved));
            if (moved) {
                got.push_back(byte);
                progress = Clock::now();
            }
        }
    });
    std::thread writer([&] {
        size_t sent = 0;
        auto progress = Clock::now();
        while (sent < outbound.size() && Clock::now() - progress < std::chrono::seconds(10)) {
            uint32_t moved = 0;
            const auto chunk =
                static_cast<uint32_t>(std::min<size_t>(1000, outbound.size() - sent));
            ASSERT_TRUE(m_device->WriteTimed(outbound.data() + sent, chunk, 1000, &moved));
            sent += moved;
            if (moved)
                progress = Clock::now();
        }
    });
    std::vector<std::thread> askers;
    std::atomic<int> failures{0};
    for (int i = 0; i < 2; ++i) {
        askers.emplace_back([&] {
            while (!done.load()) {
                uint32_t errors = 0;
                COMSTAT stat{};
                if (!m_device->ClearError(&errors, &stat) || errors)
                    ++failures;
                if (stat.cbInQue > inbound.size())
                    ++failures;
            }
        });
    }
    feeder.join();
    writer.join();
    drainer.join();
    reader.join();
    done = true;
    for (auto& t : askers)
        t.join();

    EXPECT_EQ(got, inbound);
    EXPECT_EQ(drained, outbound);
    EXPECT_EQ(failures.load(), 0);
}

TEST(TickCount, WrapsAtThirtyTwoBits) {
    ttyline::SetTickStart(0xFFFFFFFFu - 20);
    const uint32_t start = ttyline::TickCount();
    EXPECT_GE(start, 0xFFFFFFFFu - 20);
    ASSERT_TRUE(waitFor([] { return ttyline::TickCount() < 0x80000000u; }));
    // Elapsed time is the unsigned difference, correct across the wrap.
    const uint32_t elapsed = ttyline::TickCount() - start;
    EXPECT_GE(elapsed, 20u);
    EXPECT_LT(elapsed, 60000u);
}

}  // namespace
