// The paste thread: posts the clipboard's bytes to the pane as WM_CHAR, one at a time, paced by
// the line's output queue and by "Slow Transmission". The clipboard itself is read on the UI
// thread (the only thread where it works); the thread gets the bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "window_services.h"

class CPasteThread {
public:
    CPasteThread(HWND hWnd, std::string bytes);
    // Stops at the next byte (a window that is gone takes no more) and joins.
    ~CPasteThread();
    CPasteThread(const CPasteThread&) = delete;
    CPasteThread& operator=(const CPasteThread&) = delete;

    // STILL_ACTIVE: the thread has not posted its last byte yet.
    bool IsRunning() const { return m_running.load(std::memory_order_acquire); }
    // Blocks until the thread has ended (UI thread).
    void Wait();

    // Pacing: below this many bytes in the output queue the next byte goes out.
    static constexpr uint32_t kOutQueueLimit = 10000;

private:
    void PasteThreadProc();
    void Pause();

    const HWND m_hWnd;
    const std::string m_bytes;
    std::atomic<bool> m_running{true};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_cancel = false;
    std::thread m_thread;
};
