// SPDX-License-Identifier: MIT
// The paste thread: posts a paste's bytes to the pane as WM_CHAR, one at a time, paced by the
// line's output queue and by "Slow Transmission", and by the line writer: each byte's room in
// the writer's queue is reserved before the byte is posted, so a paste follows what the line
// really takes, also where the output queue cannot tell (a pseudo-terminal's is always empty).
// The clipboard itself is read on the UI thread (the only thread where it works); the thread
// gets the bytes, or a source to pull them from (a stream too large to hold).
//
// Pastes take turns: a paste started while an earlier one runs waits until that one has posted
// its last byte, so each reaches the line whole and in the order the user pasted. A paste thus
// ends only after every paste started before it, and waiting for the newest waits for all.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "window_services.h"

class CLineWriter;

// The lParam of a posted WM_CHAR whose room in the line writer is reserved.
inline constexpr intptr_t kReservedChar = 1;

class CPasteThread {
public:
    // Fills buf with up to max bytes and returns how many; 0 at the end.
    using Source = std::function<size_t(uint8_t* buf, size_t max)>;
    static Source SourceOf(std::string bytes);

    // previous: the paste started just before this one, or null.
    CPasteThread(HWND hWnd, std::shared_ptr<CLineWriter> writer, Source source,
                 std::shared_ptr<CPasteThread> previous = nullptr);
    // Cancels and joins.
    ~CPasteThread();
    CPasteThread(const CPasteThread&) = delete;
    CPasteThread& operator=(const CPasteThread&) = delete;

    // STILL_ACTIVE: the thread has not posted its last byte yet (or waits for its turn).
    bool IsRunning() const { return m_running.load(std::memory_order_acquire); }
    // Blocks until the thread has ended.
    void Wait();
    // Stops at the next byte, or while it waits for its turn or for room (any thread).
    void Cancel();
    // Bytes posted so far.
    uint64_t Posted() const { return m_posted.load(std::memory_order_relaxed); }

    // Pacing: below this many bytes in the output queue the next byte goes out.
    static constexpr uint32_t kOutQueueLimit = 10000;

private:
    // One per chain of pastes: the lock and the signal of every turn, pause and cancel in it.
    struct Turns {
        std::mutex mutex;
        std::condition_variable changed;
    };

    void PasteThreadProc();
    // False when told to stop while waiting.
    bool WaitForTurn();
    void PostBytes();
    // False when told to stop meanwhile.
    bool PostByte(uint8_t byte);
    void Pause();

    const HWND m_hWnd;
    const std::shared_ptr<CLineWriter> m_writer;
    Source m_source;
    const std::shared_ptr<Turns> m_turns;
    // Under m_turns->mutex: the paste to wait for (let go once it has ended) and this paste's
    // end as its successor sees it.
    std::shared_ptr<CPasteThread> m_previous;
    bool m_finished = false;
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_running{true};
    std::atomic<uint64_t> m_posted{0};
    std::thread m_thread;
};
