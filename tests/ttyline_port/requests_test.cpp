// SPDX-License-Identifier: MIT
// Requests as a library user makes them beyond the terminal's one-byte chain: several threads
// requesting in one direction, polled reads of 4096 bytes or more, a huge count, and cbInQue
// while the read-ahead buffer holds bytes. (Other programs' lock files are tested with the
// device's open, in device_open_test.cpp.)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "device_posix.h"
#include "port_fixture.h"

using namespace port_test;
using testing_support::FakeLine;
using testing_support::PtyPair;
using testing_support::waitFor;
using Clock = std::chrono::steady_clock;

namespace {

uint32_t InQueue() {
    uint32_t errors = 0;
    COMSTAT stat{};
    return IO_ClearCommError(&errors, &stat) != 0 ? stat.cbInQue : 0;
}

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::vector<uint8_t> Pattern(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(gen());
    return bytes;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t from, size_t n) {
    return std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(from),
                                bytes.begin() + static_cast<ptrdiff_t>(from + n));
}

// The process's resident memory, from /proc/self/status, in bytes.
size_t ResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Requests of one direction from any number of threads are carried out one after the
// other, each whole, none lost, none mixed, and the process never crashes.

class SeveralThreads : public ModeTest {};

// Each written message: the writer (1 byte), its number (2 bytes), its payload's length
// (2 bytes), then the payload. The lengths grow and wrap, so g_strOutput keeps growing.
constexpr int kWriters = 4;
constexpr int kMessagesPerWriter = 120;

size_t PayloadLength(int seq) {
    return 1 + static_cast<size_t>(seq * 61) % 3000;
}

uint8_t PayloadByte(int writer, int seq, size_t i) {
    return static_cast<uint8_t>(writer * 67 + seq * 13 + static_cast<int>(i) * 7);
}

std::vector<uint8_t> Message(int writer, int seq) {
    const size_t length = PayloadLength(seq);
    std::vector<uint8_t> m{static_cast<uint8_t>(writer), static_cast<uint8_t>(seq),
                           static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(length),
                           static_cast<uint8_t>(length >> 8)};
    for (size_t i = 0; i < length; ++i)
        m.push_back(PayloadByte(writer, seq, i));
    return m;
}

// Every message of every writer, each whole, each writer's in its own order. Empty when so,
// else what went wrong and where.
std::string CheckWritten(const std::vector<uint8_t>& line) {
    int next[kWriters] = {};
    size_t pos = 0;
    while (pos < line.size()) {
        if (line.size() - pos < 5)
            return "a header cut short at byte " + std::to_string(pos);
        const int writer = line[pos];
        const int seq = line[pos + 1] | line[pos + 2] << 8;
        const size_t length = static_cast<size_t>(line[pos + 3] | line[pos + 4] << 8);
        if (writer >= kWriters)
            return "no message starts at byte " + std::to_string(pos);
        if (seq != next[writer])
            return "writer " + std::to_string(writer) + ": message " + std::to_string(seq) +
                   " where " + std::to_string(next[writer]) + " was due, at byte " +
                   std::to_string(pos);
        if (length != PayloadLength(seq) || line.size() - pos - 5 < length)
            return "message of a wrong length at byte " + std::to_string(pos);
        for (size_t i = 0; i < length; ++i) {
            if (line[pos + 5 + i] != PayloadByte(writer, seq, i))
                return "a foreign byte inside a message at byte " + std::to_string(pos + 5 + i);
        }
        ++next[writer];
        pos += 5 + length;
    }
    for (int w = 0; w < kWriters; ++w) {
        if (next[w] != kMessagesPerWriter)
            return "writer " + std::to_string(w) + ": " + std::to_string(next[w]) + " of " +
                   std::to_string(kMessagesPerWriter) + " messages arrived";
    }
    return {};
}

// Reads: each of three threads asks for its own count, so a read's bytes are whole only if no
// other thread's request got mixed into it. The callbacks (one at a time, on the reader) record
// them in the order the reader carried the reads out, which must give back the stream.
constexpr int kReaders = 3;
constexpr uint32_t kReadUnit = 37;

struct ReadRecord {
    uint32_t asked;
    std::vector<uint8_t> bytes;
};
std::mutex g_recordMutex;
std::vector<ReadRecord> g_records;

int32_t RecordWhole(uint32_t asked) {
    const int32_t length = IO_GetInputLength();
    const uint8_t* data = IO_GetInputBuffer();
    std::lock_guard<std::mutex> lock(g_recordMutex);
    g_records.push_back({asked, std::vector<uint8_t>(data, data + length)});
    return 0;
}

std::atomic<int> g_writeCallbacks{0};
int32_t CountWrite(uint32_t) {
    g_writeCallbacks.fetch_add(1);
    return 0;
}

TEST_P(SeveralThreads, FourWritersAndThreeReadersOnOnePseudoTerminal) {
    PtyPair pty;
    pty.mapAsPort(30);
    ASSERT_EQ(OpenPort(30), 1);
    {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        g_records.clear();
    }
    g_writeCallbacks = 0;

    // What the device sends, and what the writers send.
    const std::vector<uint8_t> inbound = Pattern(kReadUnit * 1200, 10);
    size_t outboundSize = 0;
    for (int w = 0; w < kWriters; ++w)
        for (int s = 0; s < kMessagesPerWriter; ++s)
            outboundSize += 5 + PayloadLength(s);

    std::thread feeder([&] { pty.send(inbound); });
    std::vector<uint8_t> line;
    std::thread drainer([&] { line = pty.receive(outboundSize, std::chrono::seconds(120)); });

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([w] {
            for (int s = 0; s < kMessagesPerWriter; ++s) {
                const std::vector<uint8_t> m = Message(w, s);
                // Waiting and not, with and without a callback.
                IO_Writen(m.data(), static_cast<int32_t>(m.size()), 10000, (w + s) % 2,
                          w % 2 == 0 ? CountWrite : nullptr, 0);
            }
        });
    }
    // The switch to slow sending and back, between other threads' writes.
    threads.emplace_back([] {
        for (int i = 0; i < 6; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            IO_SlowSend(i % 2 == 0 ? 1 : 0);
        }
        IO_SlowSend(0);
    });
    std::atomic<uint32_t> unread{static_cast<uint32_t>(inbound.size())};
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([r, &unread] {
            const uint32_t mine = kReadUnit * static_cast<uint32_t>(r + 1);
            for (int i = 0;; ++i) {
                // Claims its count from what is left, so the reads add up to the stream.
                uint32_t left = unread.load();
                uint32_t take = 0;
                do {
                    take = std::min(left, mine);
                } while (take != 0 && !unread.compare_exchange_weak(left, left - take));
                if (take == 0)
                    break;
                IO_Read(static_cast<int32_t>(take), 10000, i % 2, RecordWhole, take);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(IO_WaitForCompletion(), 0);
    feeder.join();
    drainer.join();

    EXPECT_EQ(CheckWritten(line), "");
    EXPECT_EQ(line.size(), outboundSize);
    EXPECT_EQ(g_writeCallbacks.load(), kWriters / 2 * kMessagesPerWriter);

    std::lock_guard<std::mutex> lock(g_recordMutex);
    std::vector<uint8_t> received;
    size_t wrong = 0;
    for (const ReadRecord& rec : g_records) {
        if (rec.bytes.size() != rec.asked)
            ++wrong;
        received.insert(received.end(), rec.bytes.begin(), rec.bytes.end());
    }
    EXPECT_EQ(wrong, 0u) << "reads that did not come back whole";
    EXPECT_EQ(received.size(), inbound.size());
    EXPECT_TRUE(received == inbound) << "bytes lost, doubled, mixed or out of order";
}

// A thread that waits for its read (bWait), or for the direction, is not kept waiting by the
// reads that other threads keep issuing: the turns go in the order they were asked for.
std::atomic<int> g_quickReads{0};
int32_t CountQuick(uint32_t) {
    g_quickReads.fetch_add(1);
    return 0;
}

TEST_P(SeveralThreads, WaitsEndWhileOtherThreadsKeepRequesting) {
    FakeLine line;
    ASSERT_EQ(OpenPort(1), 1);
    g_quickReads = 0;
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 3; ++i) {
        busy.emplace_back([&] {
            // Reads of nothing that time out at once, one after another.
            while (!stop.load())
                IO_Read(1, 0, 0, CountQuick, 0);
        });
    }
    ASSERT_TRUE(waitFor([] { return g_quickReads.load() > 100; }));
    long long longest = 0;
    for (int i = 0; i < 50; ++i) {
        const auto start = Clock::now();
        IO_Read(1, 1, 1, RecordRead, 7);
        EXPECT_EQ(IO_WaitForReadCompletion(), 0);
        longest = std::max(longest, MsSince(start));
    }
    stop = true;
    for (auto& t : busy)
        t.join();
    EXPECT_EQ(IO_WaitForReadCompletion(), 0);
    EXPECT_EQ(g_readCalls.load(), 50);
    EXPECT_LT(longest, 2000) << "ms for a 1 ms read and a wait";
}

INSTANTIATE_TEST_SUITE_P(Modes, SeveralThreads,
                         ::testing::Values(ttyline::IOMODE_COMPLETION, ttyline::IOMODE_POLLED),
                         ModeName);

// ---------------------------------------------------------------------------------------------
// A polled read of n bytes completes as soon as n bytes have arrived, for every n up
// to the input queue's size (10000 for the terminal) and beyond, all or nothing.

class PolledLargeReads : public PortTest {
protected:
    void SetUp() override {
        PortTest::SetUp();
        UseMode(ttyline::IOMODE_POLLED);
    }
};

TEST_F(PolledLargeReads, ReadsOfAnyCountUpToTheInputQueueComplete) {
    PtyPair pty;
    pty.mapAsPort(31);
    ASSERT_EQ(OpenPort(31), 1);
    unsigned seed = 1;
    for (const uint32_t n : {4095u, 4096u, 5000u, 10000u}) {
        SCOPED_TRACE(n);
        const std::vector<uint8_t> sent = Pattern(12000, seed++);
        std::thread feeder([&] { pty.send(sent); });
        const size_t before = SeenReads().size();
        const auto start = Clock::now();
        IO_Read(static_cast<int32_t>(n), 10000, 1, RecordRead, 0);
        EXPECT_LT(MsSince(start), 5000) << "the read waited for its time-out";
        feeder.join();
        // The rest stays queued for the next read, whole.
        IO_Read(static_cast<int32_t>(sent.size() - n), 10000, 1, RecordRead, 0);
        const auto seen = SeenReads();
        ASSERT_EQ(seen.size(), before + 2);
        EXPECT_EQ(seen[before].bytes, Slice(sent, 0, n));
        EXPECT_EQ(seen[before + 1].bytes, Slice(sent, n, sent.size() - n));
        EXPECT_EQ(InQueue(), 0u);
    }
}

TEST_F(PolledLargeReads, AReadCompletesAsSoonAsItsBytesHaveArrived) {
    PtyPair pty;
    pty.mapAsPort(32);
    ASSERT_EQ(OpenPort(32), 1);
    const std::vector<uint8_t> sent = Pattern(10000, 5);
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.send(Slice(sent, 0, 6000));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.send(Slice(sent, 6000, 4000));
    });
    const auto start = Clock::now();
    IO_Read(10000, 30000, 1, RecordRead, 0);
    const long long took = MsSince(start);
    late.join();
    EXPECT_GE(took, 150);
    EXPECT_LT(took, 10000);
    ASSERT_EQ(g_readCalls.load(), 1);
    EXPECT_EQ(SeenReads()[0].bytes, sent);
}

TEST_F(PolledLargeReads, AllOrNothingAlsoPastTheKernelsQueue) {
    PtyPair pty;
    pty.mapAsPort(33);
    ASSERT_EQ(OpenPort(33), 1);
    // One byte short of the count: nothing, and every byte stays queued.
    const std::vector<uint8_t> sent = Pattern(9999, 6);
    pty.send(sent);
    IO_Read(10000, 300, 1, RecordRead, 0);
    ASSERT_EQ(g_readCalls.load(), 1);
    EXPECT_TRUE(SeenReads()[0].bytes.empty());
    EXPECT_EQ(InQueue(), 9999u);
    IO_Read(9999, 300, 1, RecordRead, 0);
    ASSERT_EQ(g_readCalls.load(), 2);
    EXPECT_EQ(SeenReads()[1].bytes, sent);
}

TEST_F(PolledLargeReads, ACountPastTheReadAheadBufferCompletesAndTheBufferComesBack) {
    PtyPair pty;
    pty.mapAsPort(34);
    ASSERT_EQ(OpenPort(34), 1);
    const size_t n = 3 * ttyline::PosixDevice::kReadAhead + 123;
    const std::vector<uint8_t> sent = Pattern(n + 10, 7);
    std::thread feeder([&] { pty.send(sent); });
    IO_Read(static_cast<int32_t>(n), 20000, 1, RecordRead, 0);
    feeder.join();
    ASSERT_EQ(g_readCalls.load(), 1);
    EXPECT_EQ(SeenReads()[0].bytes, Slice(sent, 0, n));
    // What is left fits the buffer's usual size again, and the buffer went back to it.
    auto* device = dynamic_cast<ttyline::PosixDevice*>(ttyline::g_port.Comm().get());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->ReadAheadSize(), ttyline::PosixDevice::kReadAhead);
    IO_Read(10, 1000, 1, RecordRead, 0);
    EXPECT_EQ(SeenReads()[1].bytes, Slice(sent, n, 10));
}

// ---------------------------------------------------------------------------------------------
// The memory a read holds follows the bytes that arrive, and comes back to a small
// size after a large read; the read still completes with the bytes that came in its time.

class HugeCounts : public ModeTest {};

TEST_P(HugeCounts, AHugeCountHoldsOnlyWhatArrives) {
    PtyPair pty;
    pty.mapAsPort(35);
    ASSERT_EQ(OpenPort(35), 1);
    pty.send("hi");
    ASSERT_TRUE(waitFor([] { return InQueue() >= 2; }));
    const size_t before = ResidentBytes();
    const auto start = Clock::now();
    IO_Read(0x7FFFFFFF, 200, 1, RecordRead, 0);
    const long long took = MsSince(start);
    const size_t after = ResidentBytes();
    // The engines count time-outs in whole milliseconds of their tick, so 200 of them can be
    // 199.1 ms of this clock; the upper bound only catches a read that hangs.
    EXPECT_GE(took, 199);
    EXPECT_LT(took, 10000);
    ASSERT_EQ(g_readCalls.load(), 1);
    EXPECT_LE(ttyline::g_port.m_strInput.Capacity(), ttyline::CByteString::kKeep);
    EXPECT_LT(after, before + (size_t{32} << 20)) << before << " -> " << after << " bytes";
    if (Polled()) {
        // All or nothing: the two bytes wait for a read that wants no more than they are.
        EXPECT_TRUE(SeenReads()[0].bytes.empty());
        IO_Read(2, 1000, 1, RecordRead, 0);
        EXPECT_EQ(SeenReads()[1].bytes, Bytes({'h', 'i'}));
    } else {
        EXPECT_EQ(SeenReads()[0].bytes, Bytes({'h', 'i'}));
    }
    EXPECT_TRUE(SeenReads().back().terminated);
}

TEST_P(HugeCounts, ALargeReadGrowsAsBytesComeAndGivesTheMemoryBack) {
    PtyPair pty;
    pty.mapAsPort(36);
    ASSERT_EQ(OpenPort(36), 1);
    const std::vector<uint8_t> sent = Pattern(1500000, 8);
    std::thread feeder([&] { pty.send(sent); });
    // Completion mode: whatever came within the time; polled mode: the count exactly.
    const uint32_t n = Polled() ? static_cast<uint32_t>(sent.size()) : 8000000;
    IO_Read(static_cast<int32_t>(n), Polled() ? 20000 : 1500, 1, RecordRead, 0);
    feeder.join();
    ASSERT_EQ(g_readCalls.load(), 1);
    const std::vector<uint8_t> got = SeenReads()[0].bytes;
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got == Slice(sent, 0, got.size()));
    if (Polled()) {
        EXPECT_EQ(got.size(), sent.size());
    }
    // Room for the bytes that came, at most twice as much, not for the count.
    EXPECT_GE(ttyline::g_port.m_strInput.Capacity(), got.size());
    EXPECT_LE(ttyline::g_port.m_strInput.Capacity(), std::max<size_t>(2 * got.size(), 65536));
    // The rest, then the memory comes back with the next small read.
    IO_Read(static_cast<int32_t>(sent.size() - got.size() + 1), 2000, 1, RecordRead, 0);
    EXPECT_LE(ttyline::g_port.m_strInput.Capacity(), ttyline::CByteString::kKeep);
    if (!Polled()) {
        std::vector<uint8_t> all = got;
        const std::vector<uint8_t> rest = SeenReads()[1].bytes;
        all.insert(all.end(), rest.begin(), rest.end());
        EXPECT_TRUE(all == sent);
    }
    IO_Read(1, 10, 1, RecordRead, 0);
    EXPECT_LE(ttyline::g_port.m_strInput.Capacity(), 1u);
}

// Lets the process's address space grow by only `headroom` bytes while it lives, so a huge
// allocation fails here however much memory the machine has.
class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(size_t headroom) {
        getrlimit(RLIMIT_AS, &m_saved);
        size_t pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%zu", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        rlimit limit = m_saved;
        limit.rlim_cur = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + headroom;
        m_set = pages != 0 && setrlimit(RLIMIT_AS, &limit) == 0;
    }
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &m_saved); }
    bool set() const { return m_set; }

private:
    rlimit m_saved{};
    bool m_set = false;
};

// With 64 MB of address space to spare, a count of 2 GB reads as any other: what came.
TEST_P(HugeCounts, AHugeCountReadsWithinSixtyFourMegabytesToSpare) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers reserve their shadow memory up front; an address-space limit ends them.
    GTEST_SKIP() << "not under a sanitizer";
#endif
    FakeLine line;
    ASSERT_EQ(OpenPort(1), 1);
    line.deliver(Bytes({'q'}));
    {
        AddressSpaceLimit limit(size_t{64} << 20);
        ASSERT_TRUE(limit.set());
        IO_Read(0x7FFFFFFF, 100, 1, RecordRead, 3);
        if (Polled())
            IO_Read(1, 100, 1, RecordRead, 4);
    }
    const auto seen = SeenReads();
    ASSERT_EQ(seen.size(), Polled() ? 2u : 1u);
    EXPECT_EQ(seen.back().bytes, Bytes({'q'}));
    EXPECT_TRUE(seen.back().terminated);
}

INSTANTIATE_TEST_SUITE_P(Modes, HugeCounts,
                         ::testing::Values(ttyline::IOMODE_COMPLETION, ttyline::IOMODE_POLLED),
                         ModeName);

// ---------------------------------------------------------------------------------------------
// CbInQue counts what is waiting, and grows as bytes arrive, also while the read-ahead
// buffer holds bytes.

class InQueueCount : public ModeTest {};

TEST_P(InQueueCount, GrowsAsBytesArriveWhileTheReadAheadHoldsBytes) {
    PtyPair pty;
    pty.mapAsPort(37);
    ASSERT_EQ(OpenPort(37), 1);
    const std::vector<uint8_t> sent = Pattern(10 + 4 + 1, 9);
    pty.send(Slice(sent, 0, 10));
    ASSERT_TRUE(waitFor([] { return InQueue() == 10; }));
    IO_Read(1, 1000, 1, RecordRead, 0);
    ASSERT_EQ(SeenReads()[0].bytes, Slice(sent, 0, 1));
    EXPECT_EQ(InQueue(), 9u);
    EXPECT_EQ(InQueue(), 9u);
    // Four more, then one more: each shows, and the count never goes back meanwhile.
    uint32_t last = 9;
    bool fell = false;
    pty.send(Slice(sent, 10, 4));
    EXPECT_TRUE(waitFor([&] {
        const uint32_t now = InQueue();
        fell |= now < last;
        last = now;
        return now == 13;
    })) << "cbInQue stayed at "
        << last;
    pty.send(Slice(sent, 14, 1));
    EXPECT_TRUE(waitFor([&] {
        const uint32_t now = InQueue();
        fell |= now < last;
        last = now;
        return now == 14;
    })) << "cbInQue stayed at "
        << last;
    EXPECT_FALSE(fell);
    IO_Read(14, 1000, 1, RecordRead, 0);
    EXPECT_EQ(SeenReads()[1].bytes, Slice(sent, 1, 14));
    EXPECT_EQ(InQueue(), 0u);
}

// The terminal's chain asks for line errors after every one-byte read: the bytes of a burst
// come out of the read-ahead buffer, and neither the read nor the question asks the kernel.
int32_t TerminalCallback(uint32_t) {
    uint32_t errors = 0;
    COMSTAT stat{};
    IO_ClearCommError(&errors, &stat);
    return RecordRead(0);
}

TEST_P(InQueueCount, TheTerminalsChainAsksTheKernelNothingPerByte) {
    PtyPair pty;
    pty.mapAsPort(38);
    ASSERT_EQ(OpenPort(38), 1);
    const std::vector<uint8_t> sent = Pattern(3000, 11);
    pty.send(sent);
    ASSERT_TRUE(waitFor([&] { return InQueue() == sent.size(); }));
    auto device = std::dynamic_pointer_cast<ttyline::PosixDevice>(ttyline::g_port.Comm());
    ASSERT_NE(device, nullptr);
    const uint64_t questions = device->KernelQuestions();
    const uint64_t reads = device->ReadCalls();
    for (size_t i = 0; i < sent.size(); ++i)
        IO_Read(1, 1000, 1, TerminalCallback, 0);
    const uint64_t asked = device->KernelQuestions() - questions;
    const uint64_t read = device->ReadCalls() - reads;
    device.reset();
    std::vector<uint8_t> got;
    for (const Seen& s : SeenReads())
        got.insert(got.end(), s.bytes.begin(), s.bytes.end());
    EXPECT_TRUE(got == sent);
    // A question or two where the burst begins and ends (polled mode asks once at its start,
    // as its loop does), not one per byte.
    EXPECT_LE(asked, 4u) << "kernel questions for " << sent.size() << " bytes";
    EXPECT_LE(read, 2u) << "read() calls for " << sent.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Modes, InQueueCount,
                         ::testing::Values(ttyline::IOMODE_COMPLETION, ttyline::IOMODE_POLLED),
                         ModeName);

}  // namespace
