// SPDX-License-Identifier: MIT
// Ports on other machines against ser2net serving a pseudo-terminal: the settings arrive on the
// terminal exactly, every byte value goes both ways, and a second client is refused.
#include <asm/termbits.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "device_fixture.h"
#include "device_rfc2217.h"
#include "ser2net_process.h"
#include "termios_dcb.h"

namespace {

using device_test::LineDcb;
using device_test::TempDir;
using testing_support::PtyPair;
using testing_support::Ser2netProcess;
using ttyline::Rfc2217Device;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

class Ser2netTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_ser2net = std::make_unique<Ser2netProcess>(m_pty.slavePath(), m_dir.path());
        ASSERT_TRUE(m_ser2net->started()) << m_ser2net->error();
    }

    std::unique_ptr<Rfc2217Device> Open(const DCB& dcb) {
        auto device = Rfc2217Device::Open(m_ser2net->url());
        if (!device || !device->SetState(dcb))
            return nullptr;
        return device;
    }

    termios2 Settings() {
        termios2 t{};
        EXPECT_TRUE(ttyline::ReadTermios(m_pty.slave(), &t));
        return t;
    }

    TempDir m_dir;
    PtyPair m_pty;
    std::unique_ptr<Ser2netProcess> m_ser2net;
};

TEST_F(Ser2netTest, BaudRatesArriveExactlyAndEachOpenConnectsAgain) {
    for (const uint32_t baud : {300u, 31250u, 250000u, 4000000u}) {
        SCOPED_TRACE(baud);
        const auto start = Clock::now();
        auto device = Open(LineDcb(baud));
        ASSERT_TRUE(device);
        std::printf("open at %u baud: %.1f ms\n", baud,
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        const termios2 t = Settings();
        EXPECT_EQ(t.c_ospeed, baud);
        EXPECT_EQ(t.c_ispeed, baud);
    }
}

TEST_F(Ser2netTest, StopBitsAndFlowControlArrive) {
    auto device = Open(LineDcb(9600, IO_FLOW_NONE, NOPARITY, 8, TWOSTOPBITS));
    ASSERT_TRUE(device);
    termios2 t = Settings();
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));
    device.reset();

    device = Open(LineDcb(9600, IO_FLOW_SOFTWARE));
    ASSERT_TRUE(device);
    t = Settings();
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_iflag & IXON);
    EXPECT_TRUE(t.c_iflag & IXOFF);
    device.reset();

    device = Open(LineDcb(9600, IO_FLOW_HARDWARE));
    ASSERT_TRUE(device);
    t = Settings();
    EXPECT_TRUE(t.c_cflag & CRTSCTS);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));
}

TEST_F(Ser2netTest, SecondClientIsRefused) {
    auto first = Open(LineDcb(115200));
    ASSERT_TRUE(first);
    EXPECT_FALSE(Open(LineDcb(115200)));  // "Port already in use", then the server hangs up
}

// 16 MiB of every byte value, with runs of 0xFF and CR followed by NUL, each way.
Bytes Flood() {
    Bytes bytes(16 << 20);
    std::mt19937 gen(7);
    for (size_t i = 0; i < bytes.size(); i += 4096) {
        uint8_t* block = bytes.data() + i;
        for (int v = 0; v < 256; ++v)
            block[v] = static_cast<uint8_t>(v);
        for (int k = 256; k < 288; ++k)
            block[k] = 0xFF;
        for (int k = 288; k < 320; k += 2) {
            block[k] = '\r';
            block[k + 1] = 0;
        }
        for (int k = 320; k < 4096; ++k)
            block[k] = static_cast<uint8_t>(gen());
    }
    return bytes;
}

TEST_F(Ser2netTest, EveryByteValueArrivesExactlyBothWays) {
    auto device = Open(LineDcb(4000000));
    ASSERT_TRUE(device);
    const Bytes bytes = Flood();

    std::thread writer([&] {
        size_t done = 0;
        while (done < bytes.size()) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(65536, bytes.size() - done));
            uint32_t moved = 0;
            ASSERT_TRUE(device->WriteTimed(bytes.data() + done, n, 30000, &moved));
            ASSERT_EQ(moved, n);
            done += n;
        }
    });
    const Bytes sent = m_pty.receive(bytes.size(), std::chrono::seconds(240));
    writer.join();
    ASSERT_EQ(sent.size(), bytes.size());
    EXPECT_TRUE(sent == bytes) << "the bytes that reached the line differ";

    std::thread feeder([&] { m_pty.send(bytes); });
    Bytes got(bytes.size());
    size_t have = 0;
    const auto end = Clock::now() + std::chrono::seconds(240);
    while (have < got.size() && Clock::now() < end) {
        uint32_t moved = 0;
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(65536, got.size() - have));
        ASSERT_TRUE(device->ReadTimed(got.data() + have, n, 1000, &moved));
        have += moved;
    }
    feeder.join();
    ASSERT_EQ(have, bytes.size());
    EXPECT_TRUE(got == bytes) << "the bytes read differ";
}

}  // namespace
