// The paste thread: posts the clipboard's bytes to the pane as WM_CHAR, one at a time, paced by
// the line's output queue and by "Slow Transmission". The clipboard itself is read on the UI
// thread (the only thread where it works); the thread gets the bytes.
//
// Pastes take turns: a paste started while an earlier one runs waits until that one has posted
// its last byte, so each reaches the line whole and in the order the user pasted. A paste thus
// ends only after every paste started before it, and waiting for the newest waits for all.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "window_services.h"

class CPasteThread {
public:
    // previous: the paste started just before this one, or null.
    CPasteThread(HWND hWnd, std::string bytes, std::shared_ptr<CPasteThread> previous = nullptr);
    // Stops at the next byte, or while it waits for its turn (a window that is gone takes no
    // more), and joins.
    ~CPasteThread();
    CPasteThread(const CPasteThread&) = delete;
    CPasteThread& operator=(const CPasteThread&) = delete;

    // STILL_ACTIVE: the thread has not posted its last byte yet (or waits for its turn).
    bool IsRunning() const { return m_running.load(std::memory_order_acquire); }
    // Blocks until the thread has ended (UI thread).
    void Wait();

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
    void Pause();

    const HWND m_hWnd;
    const std::string m_bytes;
    const std::shared_ptr<Turns> m_turns;
    // Under m_turns->mutex: the paste to wait for (let go once it has ended), this paste's end
    // as its successor sees it, and the request to stop.
    std::shared_ptr<CPasteThread> m_previous;
    bool m_finished = false;
    bool m_cancel = false;
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};
