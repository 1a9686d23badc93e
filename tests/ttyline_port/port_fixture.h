// SPDX-License-Identifier: MIT
// What the port tests share: callbacks that record what they saw, and a fixture that leaves the
// library off line, in its load-time mode, after every test.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "fake_device.h"
#include "pty_pair.h"
#include "serial_port.h"
#include "ttyline.h"

namespace port_test {

inline uint32_t LoadTimeMode() {
    const char* mode = std::getenv("TTYLINE_IOMODE");
    return mode != nullptr && std::strcmp(mode, "polled") == 0 ? ttyline::IOMODE_POLLED
                                                               : ttyline::IOMODE_COMPLETION;
}

struct Seen {
    std::vector<uint8_t> bytes;
    bool terminated;  // the zero byte after the data
    uint32_t user;
};

inline std::mutex g_seenMutex;
inline std::vector<Seen> g_seen;
inline std::atomic<int> g_readCalls{0};
inline std::atomic<int> g_writeCalls{0};

// A read callback as the terminal writes one: takes the bytes while the request is in progress.
inline int32_t RecordRead(uint32_t user) {
    const int32_t length = IO_GetInputLength();
    const uint8_t* data = IO_GetInputBuffer();
    {
        std::lock_guard<std::mutex> lock(g_seenMutex);
        g_seen.push_back({std::vector<uint8_t>(data, data + length), data[length] == 0, user});
    }
    g_readCalls.fetch_add(1);
    return 0;
}

inline int32_t RecordWrite(uint32_t) {
    g_writeCalls.fetch_add(1);
    return 0;
}

inline std::vector<Seen> SeenReads() {
    std::lock_guard<std::mutex> lock(g_seenMutex);
    return g_seen;
}

inline int32_t OpenPort(int port, int flow = IO_FLOW_NONE, uint32_t baud = 9600) {
    return IO_Online(port, baud, flow, NOPARITY, 8, ONESTOPBIT, 10000, 10000);
}

inline std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

class PortTest : public ::testing::Test {
protected:
    void SetUp() override {
        IO_Offline(1);
        g_readCalls = 0;
        g_writeCalls = 0;
        std::lock_guard<std::mutex> lock(g_seenMutex);
        g_seen.clear();
    }
    void TearDown() override {
        EXPECT_EQ(IO_Offline(1), 1);
        IO_SlowSend(0);
        ttyline::g_port.m_nIoMode = LoadTimeMode();
    }
    void UseMode(uint32_t mode) { ttyline::g_port.m_nIoMode = mode; }
};

// Runs a test once in each I/O mode.
class ModeTest : public PortTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override {
        PortTest::SetUp();
        UseMode(GetParam());
    }
    bool Polled() const { return GetParam() == ttyline::IOMODE_POLLED; }
};

inline std::string ModeName(const ::testing::TestParamInfo<uint32_t>& info) {
    return info.param == ttyline::IOMODE_POLLED ? "Polled" : "Completion";
}

}  // namespace port_test
