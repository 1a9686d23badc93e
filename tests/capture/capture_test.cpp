// SPDX-License-Identifier: MIT
// The capture's two forms and its writer: the log's lines and how bursts split into them, a raw
// capture that is exactly the bytes received, a log that reads back to both streams, a disk
// that is slow or full.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_format.h"
#include "capture_log_reader.h"
#include "capture_writer.h"
#include "pty_pair.h"
#include "ttyline.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ParseCaptureLog;
using testing_support::ReadWholeFile;
using testing_support::waitFor;

// 2026-12-25 09:51:39 local time in a zone one hour east of UTC.
constexpr int64_t kChristmas = 1798188699LL * 1'000'000;

// Sets TZ for as long as the object lives and then restores it. tzset() follows each change
// because the C library works with the zone it last read. Log lines carry local time and its
// offset, so their expected text holds only in a known zone.
class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        // The old value is copied before setenv, which may make the pointer from getenv invalid.
        if (const char* old = getenv("TZ"))
            m_old = old, m_had = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~LocalZone() {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string m_old;
    // Tells a TZ that was not set, and has to be unset again, from one that was set to an empty
    // text.
    bool m_had = false;
};

class TempDir {
public:
    TempDir() {
        // mkdtemp writes the name it chose over the X characters, so this must be a writable
        // array. If it fails, m_path stays empty and the destructor removes nothing.
        char dir[] = "/tmp/capture-test-XXXXXX";
        if (mkdtemp(dir))
            m_path = dir;
    }
    ~TempDir() {
        if (!m_path.empty())
            std::system(("rm -rf '" + m_path + "'").c_str());
    }
    std::string File(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::vector<uint8_t> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

void Add(CaptureLogFormatter& f, CaptureKind kind, int64_t usec, const std::string& bytes,
         std::string& out) {
    f.AddBytes(kind, usec, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
}

TEST(CaptureLogFormat, LinesOfBurstsAndErrors) {
    // In a TZ value the sign counts westward, so CET-1 is one hour east of UTC and prints as
    // +0100.
    LocalZone zone("CET-1");
    CaptureLogFormatter f;
    std::string out;
    Add(f, CaptureKind::Received, kChristmas + 123456, "Hello\r\n", out);
    Add(f, CaptureKind::Sent, kChristmas + 180020, "A", out);
    // 1'002'113 microseconds after 09:51:39 is 09:51:40.002113. The two flags of this one call
    // become two lines with the same stamp.
    f.AddLineErrors(kChristmas + 1'002'113, CE_FRAME | CE_BREAK, out);
    // The length is given because the text begins with a 0 byte. Its 20 bytes, 7 unprintable ones,
    // a space and 12 characters, make a line of 16 and one of 4, both with the stamp of the burst.
    Add(f, CaptureKind::Received, kChristmas + 1'002'200,
        std::string("\x00\x07\x08\x1b\x7f\x80\xff 0123456789ab", 20), out);
    f.EndLine(out);
    EXPECT_EQ(out,
              "2026-12-25 09:51:39.123456 +0100 RX 48 65 6c 6c 6f 0d 0a"
              "                             Hello..\n"
              "2026-12-25 09:51:39.180020 +0100 TX 41"
              "                                               A\n"
              "2026-12-25 09:51:40.002113 +0100 ERR framing\n"
              "2026-12-25 09:51:40.002113 +0100 ERR break\n"
              "2026-12-25 09:51:40.002200 +0100 RX 00 07 08 1b 7f 80 ff 20 30 31 32 33 34 35 36 37"
              "  ....... 01234567\n"
              "2026-12-25 09:51:40.002200 +0100 RX 38 39 61 62"
              "                                      89ab\n");
}

struct Burst {
    CaptureKind kind;
    int64_t usec;  // after the start
    std::string bytes;
};

struct SplitCase {
    const char* name;
    std::vector<Burst> bursts;
    std::vector<std::string> lines;  // the bytes of each line, in order
};

class CaptureLogSplit : public testing::TestWithParam<SplitCase> {};

// The formatted text is parsed back and only the division of the bytes into lines is compared, so
// the cases need not repeat stamps and columns.
TEST_P(CaptureLogSplit, ANewLineAfterSixteenBytesAPauseOrATurn) {
    const SplitCase& c = GetParam();
    CaptureLogFormatter f;
    std::string out;
    for (const Burst& b : c.bursts)
        Add(f, b.kind, kChristmas + b.usec, b.bytes, out);
    f.EndLine(out);
    const auto log = ParseCaptureLog(out);
    ASSERT_EQ(log.problem, "") << out;
    std::vector<std::string> lines;
    for (const auto& e : log.entries)
        lines.emplace_back(e.bytes.begin(), e.bytes.end());
    EXPECT_EQ(lines, c.lines) << out;
}

constexpr auto RX = CaptureKind::Received;
constexpr auto TX = CaptureKind::Sent;

// The cases lie on the edges of the rules. Sixteen bytes fill a line and the next byte begins
// another. A gap of 5000 microseconds still joins and 5001 does not. The gap counts from the burst
// before, not from the start of the line: bursts at 0, 5000 and 9000 stay together. A change of
// direction begins a new line even at the same time.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureLogSplit,
    testing::Values(
        SplitCase{"seventeen_bytes", {{RX, 0, "ABCDEFGHIJKLMNOPQ"}}, {"ABCDEFGHIJKLMNOP", "Q"}},
        SplitCase{"sixteen_then_one",
                  {{RX, 0, "ABCDEFGHIJKLMNOP"}, {RX, 10, "Q"}},
                  {"ABCDEFGHIJKLMNOP", "Q"}},
        SplitCase{"bursts_within_the_pause",
                  {{RX, 0, "AB"}, {RX, 5000, "CD"}, {RX, 9000, "E"}},
                  {"ABCDE"}},
        SplitCase{"bursts_after_a_pause", {{RX, 0, "AB"}, {RX, 5001, "CD"}}, {"AB", "CD"}},
        SplitCase{
            "turn_of_direction", {{RX, 0, "AB"}, {TX, 0, "x"}, {RX, 0, "C"}}, {"AB", "x", "C"}},
        SplitCase{
            "every_byte_a_burst_of_its_own", {{TX, 0, "1"}, {TX, 1, "2"}, {TX, 2, "3"}}, {"123"}}),
    [](const testing::TestParamInfo<SplitCase>& row) { return std::string(row.param.name); });

// Only the ending .log, in small or capital letters, selects the log form. A file named just "log"
// has no ending, and a directory named logs does not count.
TEST(CaptureLogFormat, FormsByName) {
    EXPECT_EQ(CaptureFormForPath("/tmp/gps.log"), CaptureForm::Log);
    EXPECT_EQ(CaptureFormForPath("GPS.LOG"), CaptureForm::Log);
    EXPECT_EQ(CaptureFormForPath("gps.bin"), CaptureForm::Raw);
    EXPECT_EQ(CaptureFormForPath("log"), CaptureForm::Raw);
    EXPECT_EQ(CaptureFormForPath("/tmp/logs/gps"), CaptureForm::Raw);
}

// A failure is recorded here with the system's reason and null is returned, so callers still have
// to check the writer before they use it.
std::unique_ptr<CaptureWriter> StartOrFail(const std::string& path, CaptureForm form,
                                           CaptureWriter::FailureHandler onFailure = nullptr) {
    int error = -1;
    auto writer = CaptureWriter::Start(path, form, std::move(onFailure), &error);
    EXPECT_TRUE(writer) << path << ": " << std::strerror(error);
    return writer;
}

// Runs of every byte value, one to 300 long, in bursts of random size.
std::vector<uint8_t> EveryValueInRuns() {
    std::vector<uint8_t> bytes;
    // The length is run % 5 + 1, not run itself: 2, 4, 1, 3, 5 and over again. The 43 rounds give
    // 127 * 256 = 32512 bytes.
    for (int run = 1; run <= 300; run += 7)
        for (int value = 0; value < 256; ++value)
            bytes.insert(bytes.end(), static_cast<size_t>(run % 5 + 1),
                         static_cast<uint8_t>(value));
    // Another 256 * 300 = 76800 bytes in long runs, which makes 109312 in all.
    for (int value = 255; value >= 0; --value)
        bytes.insert(bytes.end(), 300, static_cast<uint8_t>(value));
    return bytes;
}

TEST(CaptureWriter, RawIsExactlyTheBytesReceived) {
    TempDir dir;
    const std::string path = dir.File("line.bin");
    auto writer = StartOrFail(path, CaptureForm::Raw);
    ASSERT_TRUE(writer);
    const std::vector<uint8_t> bytes = EveryValueInRuns();
    std::mt19937 random(7);
    for (size_t at = 0; at < bytes.size();) {
        // Between 1 and 4000 bytes, cut to what is left at the end. The fixed seed gives the same
        // sizes on every run, so a failure can be repeated.
        const size_t n = std::min<size_t>(bytes.size() - at, random() % 4000 + 1);
        writer->Received(bytes.data() + at, n);
        // Sent bytes and line errors have no place in a raw capture.
        writer->Sent(bytes.data() + at, 1);
        writer->LineErrors(CE_FRAME);
        at += n;
    }
    // In the file before the capture ends.
    EXPECT_TRUE(waitFor([&] { return ReadWholeFile(path).size() == bytes.size(); }))
        << ReadWholeFile(path).size() << " of " << bytes.size();
    // Stop returns the error number that ended the capture, or 0 if there was none; the full-disk
    // test below gets ENOSPC from it.
    EXPECT_EQ(writer->Stop(), 0);
    EXPECT_EQ(Bytes(ReadWholeFile(path)), bytes);
}

TEST(CaptureWriter, LogReadsBackToBothStreamsInOrder) {
    TempDir dir;
    const std::string path = dir.File("line.log");
    auto writer = StartOrFail(path, CaptureForm::Log);
    ASSERT_TRUE(writer);
    std::vector<uint8_t> received = EveryValueInRuns(), sent = EveryValueInRuns();
    // Reversed so that the two streams differ, and bytes logged under the wrong direction are
    // noticed.
    std::reverse(sent.begin(), sent.end());
    // The two directions from two threads, as the receive chain and a writer of sent bytes.
    auto feed = [&](const std::vector<uint8_t>& bytes, bool isSent, unsigned seed) {
        std::mt19937 random(seed);
        for (size_t at = 0; at < bytes.size();) {
            // Bursts of 1 to 40 bytes fall on both sides of the 16 that fit on a log line.
            const size_t n = std::min<size_t>(bytes.size() - at, random() % 40 + 1);
            if (isSent)
                writer->Sent(bytes.data() + at, n);
            else
                writer->Received(bytes.data() + at, n);
            at += n;
        }
    };
    std::thread tx(feed, std::cref(sent), true, 2u);
    feed(received, false, 1u);
    writer->LineErrors(CE_OVERRUN | CE_RXPARITY);
    // Joined before Stop, so that the other thread has handed over all its bytes when the capture
    // ends.
    tx.join();
    ASSERT_EQ(writer->Stop(), 0);

    const auto log = ParseCaptureLog(ReadWholeFile(path));
    ASSERT_EQ(log.problem, "");
    EXPECT_EQ(log.received, received);
    EXPECT_EQ(log.sent, sent);
    std::vector<std::string> errors;
    int64_t previous = 0;
    for (const auto& e : log.entries) {
        // The stamps must not go back in the file even though two threads hand over bytes at the
        // same time.
        EXPECT_GE(e.usec, previous) << "a time stamp went back";
        previous = e.usec;
        if (e.kind == "ERR")
            errors.push_back(e.error);
    }
    EXPECT_EQ(errors, (std::vector<std::string>{"overrun", "parity"}));
}

// A reader that does not read stands for a disk that does not keep up: the writer's queue
// fills, those handing over wait, and once the disk reads again every byte arrives.
TEST(CaptureWriter, SlowDiskHoldsTheHandOverBackAndLosesNothing) {
    TempDir dir;
    const std::string path = dir.File("slow");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The reading end has to be open first, since opening a FIFO for writing waits for a reader.
    // O_NONBLOCK keeps this open from waiting for a writer in turn.
    const int disk = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(disk, 0);
    auto writer = StartOrFail(path, CaptureForm::Raw);
    ASSERT_TRUE(writer);

    constexpr size_t kBurst = 1000;
    // What may be handed over before the disk takes anything: the queue, the block the writer
    // holds, the block filling, and the pipe's own buffer.
    const size_t bound = (CaptureWriter::kQueueBlocks + 2) * (CaptureWriter::kBlockBytes + kBurst) +
                         static_cast<size_t>(fcntl(disk, F_GETPIPE_SZ));
    // Three times the bound, rounded down to whole bursts: a bound of 70500 would give 211000. The
    // thread therefore cannot finish until somebody reads.
    const size_t total = 3 * bound / kBurst * kBurst;
    std::atomic<size_t> handed{0};
    std::thread line([&] {
        std::vector<uint8_t> burst(kBurst);
        for (size_t at = 0; at < total; at += kBurst) {
            // Each value follows from its position in the whole stream, for example 10 * 31 / 7 =
            // 44 at position 10, so the loop at the end can check the result without a copy.
            for (size_t i = 0; i < kBurst; ++i)
                burst[i] = static_cast<uint8_t>((at + i) * 31 / 7);
            writer->Received(burst.data(), kBurst);
            handed.store(at + kBurst);
        }
    });
    // Half the bound shows that the hand-over is under way. The 50 looks that follow, 2 ms apart,
    // then give it at least 100 ms in which it could grow too far.
    ASSERT_TRUE(waitFor([&] { return handed.load() >= bound / 2; }));
    for (int look = 0; look < 50; ++look) {
        ASSERT_LE(handed.load(), bound) << "the hand-over grew past its bound";
        std::this_thread::sleep_for(2ms);
    }

    std::vector<uint8_t> got;
    // Clears O_NONBLOCK, so that read waits for more data. Otherwise an empty pipe would return an
    // error and end the drain loop too early.
    fcntl(disk, F_SETFL, 0);
    std::thread drain([&] {
        uint8_t buf[65536];
        ssize_t n;
        while ((n = read(disk, buf, sizeof buf)) > 0)
            got.insert(got.end(), buf, buf + n);
    });
    line.join();
    // Stop comes after the last hand-over and before drain.join(): the drain loop ends at end of
    // file, which needs the writer's end of the FIFO closed.
    EXPECT_EQ(writer->Stop(), 0);
    drain.join();
    close(disk);
    ASSERT_EQ(got.size(), total);
    for (size_t i = 0; i < total; ++i)
        if (got[i] != static_cast<uint8_t>(i * 31 / 7))
            FAIL() << "byte " << i << " differs";
}

// /dev/full answers every write as a full disk does.
TEST(CaptureWriter, AFailingWriteStopsTheCaptureAndTakesNothingMore) {
    // The failure handler runs outside this function's own flow, so the mutex guards failure
    // between it and the wait below.
    std::mutex mutex;
    std::condition_variable told;
    int failure = 0;
    auto writer = StartOrFail("/dev/full", CaptureForm::Log, [&](int error) {
        std::lock_guard lock(mutex);
        failure = error;
        told.notify_all();
    });
    ASSERT_TRUE(writer);
    const std::vector<uint8_t> bytes(CaptureWriter::kBlockBytes, 'x');
    writer->Received(bytes.data(), bytes.size());
    writer->Received(bytes.data(), 1);
    {
        std::unique_lock lock(mutex);
        // The predicate also covers a handler that ran before this wait began, whose notification
        // would otherwise be missed.
        ASSERT_TRUE(told.wait_for(lock, 10s, [&] { return failure != 0; }));
    }
    EXPECT_EQ(failure, ENOSPC);
    // Far more than the queue holds: a stopped capture must not hold the line up.
    for (int i = 0; i < 200; ++i)
        writer->Received(bytes.data(), bytes.size());
    EXPECT_EQ(writer->Stop(), ENOSPC);
    // A second Stop is allowed and reports the same error again.
    EXPECT_EQ(writer->Stop(), ENOSPC);
}

TEST(CaptureWriter, AFileThatCannotBeOpenedSaysWhy) {
    int error = 0;
    // Start returns null and gives the reason through its last argument.
    EXPECT_FALSE(
        CaptureWriter::Start("/nonexistent-dir/line.log", CaptureForm::Log, nullptr, &error));
    EXPECT_EQ(error, ENOENT);
}

}  // namespace
