// SPDX-License-Identifier: MIT
// The line writer: the one place where the terminal's bytes go to the line. Typed keys, keypad
// codes and pasted bytes are queued here on the UI thread and written by a thread of the
// writer's own, one byte per write request, so that the window never waits for a line that is
// held back (XOFF, CTS, a device that stops reading).
//
// The queue is bounded. A stream (a paste) first reserves its byte's room, waiting while the
// queue is nearly full, and so follows what the line really takes; a typed byte is refused only
// when the queue is full. Every byte the line did not take is counted (RecordNotSent), and the
// writer's observers hear of every byte it did take.
//
// Threads: Put, Reserve's counterparts Commit and Unreserve, Hold and Release are for the UI
// thread; Reserve for a streaming thread; observers run on the writer's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "line_errors.h"

class CLineWriter {
public:
    static constexpr size_t kCapacity = 4096;
    // A stream leaves this much room for the keys typed during it.
    static constexpr size_t kTypingRoom = 256;
    // A stream waiting for room is woken once this many places are free (or the queue is
    // empty), and looks for itself this often.
    static constexpr size_t kWakeRun = 64;
    static constexpr std::chrono::milliseconds kRoomLook{20};

    explicit CLineWriter(uint32_t writeTimeoutMs);
    // Drops what is still queued, uncounted: the program is ending.
    ~CLineWriter();
    CLineWriter(const CLineWriter&) = delete;
    CLineWriter& operator=(const CLineWriter&) = delete;

    // A typed byte: false, queuing nothing, when the queue is full.
    bool Put(uint8_t byte);

    // A stream's byte: waits for room (below kCapacity - kTypingRoom), then holds it until
    // Commit or Unreserve. False, reserving nothing, once cancelled() holds; a canceller calls
    // WakeStreams so that the wait looks again.
    bool Reserve(const std::function<bool()>& cancelled);
    void Commit(uint8_t byte);
    void Unreserve();
    void WakeStreams();
    // Waits until everything handed over has been written (nothing queued, reserved or in a
    // write); false once cancelled() holds.
    bool WaitDrained(const std::function<bool()>& cancelled);

    // Going off line: the writer finishes the write it is in and starts no other; a byte whose
    // request the closing line refused goes back to the front of the queue.
    void Hold();
    // The line again: with it open, writing resumes with the queue as it was; without it, the
    // queued bytes are dropped and counted as not sent, for the reason given.
    void Release(bool lineOpen, NotSent why = NotSent::Closed);

    // Bytes queued or being written (a snapshot).
    size_t Pending() const;

    // Called on the writer's thread with each byte the line took, in order. Removing waits
    // until the observer is no longer being called, so that what it refers to may go.
    using Observer = std::function<void(uint8_t byte)>;
    int AddObserver(Observer observer);
    void RemoveObserver(int id);

    uint32_t WriteTimeout() const { return m_writeTimeout; }
    void SetWriteTimeout(uint32_t ms) { m_writeTimeout = ms; }

private:
    void Run();
    // The outcome of one write request; the request's callback leaves it in a slot of the
    // writer's own.
    enum class Outcome { Sent, TimedOut, Failed, Refused };
    Outcome WriteOne(uint8_t byte);
    static int32_t OnWriteDone(uint32_t slot);

    mutable std::mutex m_mutex;
    std::condition_variable m_work;  // the writer's: a byte queued, a hold released, the end
    std::condition_variable m_room;  // the streams': room made, a cancel
    std::deque<uint8_t> m_queue;
    size_t m_reserved = 0;
    bool m_writing = false;  // a byte is out of the queue, in its write request
    bool m_held = false;
    uint64_t m_holds = 0;  // Hold calls so far: a refusal during one is the close's doing
    bool m_stop = false;
    // Replaced whole on every change, so that the writer calls them outside the lock.
    using Observers = std::vector<std::pair<int, Observer>>;
    std::shared_ptr<const Observers> m_observers;
    int m_nextObserver = 1;
    bool m_observing = false;  // the writer is calling observers
    std::condition_variable m_observed;

    std::atomic<uint32_t> m_writeTimeout;
    uint32_t m_slot;
    std::thread m_thread;
};
