#include "paste_thread.h"

#include "line_errors.h"
#include "terminal_view.h"

CPasteThread::CPasteThread(HWND hWnd, std::string bytes, std::shared_ptr<CPasteThread> previous)
    : m_hWnd(hWnd),
      m_bytes(std::move(bytes)),
      m_turns(previous ? previous->m_turns : std::make_shared<Turns>()),
      m_previous(std::move(previous)),
      m_thread([this] { PasteThreadProc(); }) {}

CPasteThread::~CPasteThread() {
    {
        std::lock_guard lock(m_turns->mutex);
        m_cancel = true;
    }
    m_turns->changed.notify_all();
    Wait();
}

void CPasteThread::Wait() {
    if (m_thread.joinable())
        m_thread.join();
}

bool CPasteThread::WaitForTurn() {
    std::shared_ptr<CPasteThread> previous;
    bool cancelled;
    {
        std::unique_lock lock(m_turns->mutex);
        m_turns->changed.wait(lock,
                              [this] { return m_cancel || !m_previous || m_previous->m_finished; });
        previous = std::move(m_previous);
        cancelled = m_cancel;
    }
    // Let go outside the lock: as the last holder this joins the earlier thread, which has
    // ended (or been told to).
    previous.reset();
    return !cancelled;
}

void CPasteThread::Pause() {
    std::unique_lock lock(m_turns->mutex);
    m_turns->changed.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_cancel; });
}

void CPasteThread::PostBytes() {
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
            std::lock_guard lock(m_turns->mutex);
            if (m_cancel)
                return;
        }
        PostToWindow(m_hWnd, WM_CHAR, byte, 0);
    }
}

void CPasteThread::PasteThreadProc() {
    if (WaitForTurn())
        PostBytes();
    // Not running before the next paste may start, so that a newest paste that has ended
    // means that every paste has ended.
    m_running.store(false, std::memory_order_release);
    {
        std::lock_guard lock(m_turns->mutex);
        m_finished = true;
    }
    m_turns->changed.notify_all();
}
