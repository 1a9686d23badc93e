#include "paste_thread.h"

#include "line_errors.h"
#include "terminal_view.h"

CPasteThread::CPasteThread(HWND hWnd, std::string bytes)
    : m_hWnd(hWnd), m_bytes(std::move(bytes)), m_thread([this] { PasteThreadProc(); }) {}

CPasteThread::~CPasteThread() {
    {
        std::lock_guard lock(m_mutex);
        m_cancel = true;
    }
    m_wake.notify_all();
    Wait();
}

void CPasteThread::Wait() {
    if (m_thread.joinable()) m_thread.join();
}

void CPasteThread::Pause() {
    std::unique_lock lock(m_mutex);
    m_wake.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_cancel; });
}

void CPasteThread::PasteThreadProc() {
    for (char c : m_bytes) {
        const auto byte = static_cast<unsigned char>(c);
        uint32_t outQueue;
        do {
            COMSTAT stat;
            // A failed poll counts as an empty queue: a vanished device never holds a paste up.
            outQueue = PollLineErrors(&stat) ? stat.cbOutQue : 0;
            if (outQueue >= kOutQueueLimit || g_slowTransmission.load(std::memory_order_relaxed))
                Pause();
            else
                std::this_thread::yield();
        } while (outQueue >= kOutQueueLimit);
        {
            std::lock_guard lock(m_mutex);
            if (m_cancel) break;
        }
        PostToWindow(m_hWnd, WM_CHAR, byte, 0);
    }
    m_running.store(false, std::memory_order_release);
}
