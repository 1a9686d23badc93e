// SPDX-License-Identifier: MIT
// A capture running into a file: bytes and line errors are handed over in blocks to a thread of
// the capture's own, which formats them (capture_format.h) and writes them, so the receive chain
// never waits for the disk while the disk keeps up.
//
// Threads: Received, Sent and LineErrors may be called from any thread (the receive chain's UI
// thread, a writer of sent bytes); each takes the capture's lock for a few instructions. When
// the hand-over queue is full (the disk is slower than the line) they wait until the writer has
// taken a block: nothing is ever dropped, and memory stays within the queue's bound. Stop is
// called once, by the thread that started the capture.
//
// What was handed over reaches the file within a second. Stop synchronises the file with the
// disk (fsync) before it closes it. A write that fails (a full disk, a medium removed) stops the
// capture: the failure handler runs once on the capture's thread, and whatever is handed over
// afterwards is dropped at once, so the line goes on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_format.h"

class CaptureWriter {
public:
    // Runs on the capture's thread with the failure's errno; it must not call Stop.
    using FailureHandler = std::function<void(int error)>;

    // Bound of the hand-over: this many blocks of up to kBlockBytes (or kBlockRecords bursts).
    static constexpr size_t kBlockBytes = 64 * 1024;
    static constexpr size_t kBlockRecords = 8192;
    static constexpr size_t kQueueBlocks = 32;

    // Creates the file or empties it, and starts the thread. Null, with errno in *error, when the
    // file cannot be opened for writing.
    static std::unique_ptr<CaptureWriter> Start(const std::string& path, CaptureForm form,
                                                FailureHandler onFailure, int* error);
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter&) = delete;
    CaptureWriter& operator=(const CaptureWriter&) = delete;

    // Bytes received from the line; the raw form keeps only these.
    void Received(const uint8_t* bytes, size_t count) {
        Append(CaptureKind::Received, bytes, count);
    }
    // Bytes that reached the line.
    void Sent(const uint8_t* bytes, size_t count) { Append(CaptureKind::Sent, bytes, count); }
    // A non-zero line-error mask (log form only).
    void LineErrors(uint32_t mask);

    // Hands over the rest, waits until it is written, synchronises and closes the file. Returns 0
    // when everything reached the disk, else the errno of the first failure. Later calls return
    // the same.
    int Stop();

    const std::string& Path() const { return m_path; }
    CaptureForm Form() const { return m_form; }

private:
    struct Record {
        int64_t usec;
        CaptureKind kind;
        uint32_t value;  // the byte count, or the line-error mask
    };
    struct Block {
        std::vector<uint8_t> bytes;
        std::vector<Record> records;
        bool Empty() const { return bytes.empty() && records.empty(); }
        bool Full() const { return bytes.size() >= kBlockBytes || records.size() >= kBlockRecords; }
    };

    CaptureWriter(std::string path, CaptureForm form, int fd, FailureHandler onFailure);
    void Append(CaptureKind kind, const uint8_t* bytes, size_t count);
    // Under the lock: a free block for the front, and room for the full front in the queue.
    bool MakeRoom(std::unique_lock<std::mutex>& lock);
    int64_t StampLocked();
    void Run();
    // False when a write failed (errno says why).
    bool Write(const Block& block, std::string& text);
    bool WriteOut(const char* data, size_t size);

    const std::string m_path;
    const CaptureForm m_form;
    int m_fd;
    const FailureHandler m_onFailure;

    std::mutex m_mutex;
    std::condition_variable m_work;   // the writer: a block, the front's first bytes, or stop
    std::condition_variable m_space;  // those handing over: room in the queue
    Block m_front;
    std::deque<Block> m_queue;
    std::vector<Block> m_spare;
    int64_t m_lastStamp = 0;
    bool m_writerIdle = false;
    bool m_stopping = false;
    bool m_stopped = false;  // failed or stopped: nothing more is taken
    int m_error = 0;
    bool m_joined = false;

    // The writer's own.
    CaptureLogFormatter m_formatter;
    std::thread m_thread;
};
