// SPDX-License-Identifier: MIT
#include "paste_thread.h"

#include <algorithm>
#include <cstring>

#include "line_errors.h"
#include "line_writer.h"
#include "terminal_view.h"

CPasteThread::Source CPasteThread::SourceOf(std::string bytes) {
    return [bytes = std::move(bytes), at = size_t{0}](uint8_t* buf, size_t max) mutable {
        const size_t n = std::min(max, bytes.size() - at);
        std::memcpy(buf, bytes.data() + at, n);
        at += n;
        return n;
    };
}

CPasteThread::CPasteThread(HWND hWnd, std::shared_ptr<CLineWriter> writer, Source source,
                           std::shared_ptr<CPasteThread> previous)
    : m_hWnd(hWnd),
      m_writer(std::move(writer)),
      m_source(std::move(source)),
      m_turns(previous ? previous->m_turns : std::make_shared<Turns>()),
      m_previous(std::move(previous)),
      m_thread([this] { PasteThreadProc(); }) {}

CPasteThread::~CPasteThread() {
    Cancel();
    Wait();
}

void CPasteThread::Cancel() {
    {
        std::lock_guard lock(m_turns->mutex);
        m_cancel.store(true);
    }
    m_turns->changed.notify_all();
    m_writer->WakeStreams();
}

void CPasteThread::Wait() {
    if (m_thread.joinable())
        m_thread.join();
}

bool CPasteThread::WaitForTurn() {
    std::shared_ptr<CPasteThread> previous;
    {
        std::unique_lock lock(m_turns->mutex);
        m_turns->changed.wait(lock,
                              [this] { return m_cancel || !m_previous || m_previous->m_finished; });
        previous = std::move(m_previous);
    }
    // Let go outside the lock: as the last holder this joins the earlier thread, which has
    // ended (or been told to).
    previous.reset();
    return !m_cancel;
}

void CPasteThread::Pause() {
    std::unique_lock lock(m_turns->mutex);
    m_turns->changed.wait_for(lock, std::chrono::milliseconds(50),
                              [this] { return m_cancel.load(); });
}

bool CPasteThread::PostByte(uint8_t byte) {
    uint32_t outQueue;
    do {
        COMSTAT stat;
        // A failed poll counts as an empty queue: a vanished device never holds a paste up.
        outQueue = PollLineErrors(&stat) ? stat.cbOutQue : 0;
        const bool slow = g_slowTransmission.load(std::memory_order_relaxed) != 0;
        // Slowly, the pause counts from the previous byte's write, not from its posting, so
        // that no two bytes reach the line closer than the pause.
        if (slow && !m_writer->WaitDrained([this] { return m_cancel.load(); }))
            return false;
        if (outQueue >= kOutQueueLimit || slow)
            Pause();
        else
            std::this_thread::yield();
        if (m_cancel)
            return false;
    } while (outQueue >= kOutQueueLimit);
    // The byte's room in the writer's queue, which drains as fast as the line takes bytes.
    if (!m_writer->Reserve([this] { return m_cancel.load(); }))
        return false;
    if (!PostToWindow(m_hWnd, WM_CHAR, byte, kReservedChar)) {
        m_writer->Unreserve();
        return false;
    }
    m_posted.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void CPasteThread::PostBytes() {
    uint8_t chunk[4096];
    while (size_t n = m_source(chunk, sizeof chunk)) {
        for (size_t i = 0; i < n; ++i)
            if (!PostByte(chunk[i]))
                return;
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
