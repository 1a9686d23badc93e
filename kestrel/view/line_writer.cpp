// SPDX-License-Identifier: MIT
#include "line_writer.h"

#include <cerrno>

#include "line_errors.h"
#include "ttyline.h"

namespace {

// The write requests' callbacks leave their outcome here, one slot per writer, so that the
// callback (on ttyline's writer thread) touches nothing of a writer but a plain atomic.
constexpr uint32_t kSlots = 64;
constexpr int kNoCallback = -1;
std::atomic<int> g_writeDone[kSlots];
std::atomic<uint64_t> g_slotsInUse{0};

uint32_t TakeSlot() {
    uint64_t used = g_slotsInUse.load();
    for (;;) {
        uint32_t slot = 0;
        while (slot < kSlots && (used >> slot & 1))
            ++slot;
        if (slot == kSlots)
            return 0;  // more writers than slots: they share the first
        if (g_slotsInUse.compare_exchange_weak(used, used | uint64_t{1} << slot))
            return slot;
    }
}

void GiveSlot(uint32_t slot) {
    g_slotsInUse.fetch_and(~(uint64_t{1} << slot));
}

}  // namespace

CLineWriter::CLineWriter(uint32_t writeTimeoutMs)
    : m_observers(std::make_shared<const Observers>()),
      m_writeTimeout(writeTimeoutMs),
      m_slot(TakeSlot()),
      m_thread([this] { Run(); }) {}

CLineWriter::~CLineWriter() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_work.notify_all();
    m_room.notify_all();
    m_thread.join();
    GiveSlot(m_slot);
}

bool CLineWriter::Put(uint8_t byte) {
    {
        std::lock_guard lock(m_mutex);
        if (m_queue.size() + m_reserved >= kCapacity)
            return false;
        m_queue.push_back(byte);
    }
    m_work.notify_one();
    return true;
}

bool CLineWriter::Reserve(const std::function<bool()>& cancelled) {
    std::unique_lock lock(m_mutex);
    // The writer wakes a waiting stream only once a run of places is free; a place or two
    // freed by a line that then holds its output back is taken at the next look.
    while (!m_room.wait_for(lock, kRoomLook, [&] {
        return m_stop || cancelled() || m_queue.size() + m_reserved < kCapacity - kTypingRoom;
    })) {
    }
    if (m_stop || cancelled())
        return false;
    ++m_reserved;
    return true;
}

void CLineWriter::Commit(uint8_t byte) {
    {
        std::lock_guard lock(m_mutex);
        if (m_reserved > 0)
            --m_reserved;
        m_queue.push_back(byte);
    }
    m_work.notify_one();
}

void CLineWriter::Unreserve() {
    {
        std::lock_guard lock(m_mutex);
        if (m_reserved > 0)
            --m_reserved;
    }
    m_room.notify_all();
}

bool CLineWriter::WaitDrained(const std::function<bool()>& cancelled) {
    std::unique_lock lock(m_mutex);
    m_room.wait(lock, [&] {
        return m_stop || cancelled() || (m_queue.empty() && m_reserved == 0 && !m_writing);
    });
    return !m_stop && !cancelled();
}

void CLineWriter::WakeStreams() {
    // Under the lock: a stream between its look at cancelled() and its sleep misses no wake.
    { std::lock_guard lock(m_mutex); }
    m_room.notify_all();
}

void CLineWriter::Hold() {
    std::lock_guard lock(m_mutex);
    m_held = true;
    ++m_holds;
}

void CLineWriter::Release(bool lineOpen, NotSent why) {
    uint64_t dropped = 0;
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
        if (!lineOpen) {
            dropped = m_queue.size();
            m_queue.clear();
        }
    }
    RecordNotSent(why, dropped);
    m_work.notify_one();
    m_room.notify_all();
}

size_t CLineWriter::Pending() const {
    std::lock_guard lock(m_mutex);
    return m_queue.size() + (m_writing ? 1 : 0);
}

int CLineWriter::AddObserver(Observer observer) {
    std::lock_guard lock(m_mutex);
    auto observers = std::make_shared<Observers>(*m_observers);
    const int id = m_nextObserver++;
    observers->emplace_back(id, std::move(observer));
    m_observers = std::move(observers);
    return id;
}

void CLineWriter::RemoveObserver(int id) {
    std::unique_lock lock(m_mutex);
    auto observers = std::make_shared<Observers>(*m_observers);
    std::erase_if(*observers, [id](const auto& entry) { return entry.first == id; });
    m_observers = std::move(observers);
    // From the writer's own thread (an observer removing itself) there is nothing to wait for.
    if (std::this_thread::get_id() != m_thread.get_id())
        m_observed.wait(lock, [this] { return !m_observing; });
}

int32_t CLineWriter::OnWriteDone(uint32_t slot) {
    // ttyline's writer thread, inside the request: ttyline leaves the outcome in errno.
    g_writeDone[slot % kSlots].store(errno, std::memory_order_release);
    return 0;
}

CLineWriter::Outcome CLineWriter::WriteOne(uint8_t byte) {
    g_writeDone[m_slot].store(kNoCallback, std::memory_order_relaxed);
    IO_Writen(&byte, 1, m_writeTimeout.load(std::memory_order_relaxed), 1,
              &CLineWriter::OnWriteDone, m_slot);
    // With waiting, the call returns after the callback; no callback means the request was
    // refused (no port open, or the engines stopping) and nothing went out.
    switch (g_writeDone[m_slot].load(std::memory_order_acquire)) {
        case kNoCallback:
            return Outcome::Refused;
        case 0:
            return Outcome::Sent;
        case ETIMEDOUT:
            return Outcome::TimedOut;
        // Cut short by a close: the byte did not go, as with a request refused by it.
        case ECANCELED:
            return Outcome::Refused;
        default:
            return Outcome::Failed;
    }
}

void CLineWriter::Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_work.wait(lock, [this] { return m_stop || (!m_held && !m_queue.empty()); });
        if (m_stop)
            return;
        const uint8_t byte = m_queue.front();
        m_queue.pop_front();
        m_writing = true;
        const uint64_t holds = m_holds;
        lock.unlock();
        const Outcome outcome = WriteOne(byte);
        std::shared_ptr<const Observers> observers;
        lock.lock();
        m_writing = false;
        if (outcome == Outcome::Refused && (m_held || m_holds != holds)) {
            // Refused by a line closed meanwhile for a reopen: the byte waits for the new line
            // (which Release may have opened already).
            m_queue.push_front(byte);
            continue;
        }
        if (outcome == Outcome::Sent) {
            observers = m_observers;
            m_observing = true;
        }
        // A stream waiting for room is woken once a run of places is free, not for every
        // place: it then posts the run in one go, and the window wakes once for it.
        const size_t used = m_queue.size() + m_reserved;
        const bool wake = m_queue.empty() || used + kWakeRun <= kCapacity - kTypingRoom;
        lock.unlock();
        if (wake)
            m_room.notify_all();
        switch (outcome) {
            case Outcome::Sent:
                for (const auto& entry : *observers)
                    entry.second(byte);
                break;
            case Outcome::TimedOut:
                RecordNotSent(NotSent::TimedOut);
                break;
            case Outcome::Failed:
                RecordNotSent(NotSent::Gone);
                break;
            case Outcome::Refused:
                RecordNotSent(NotSent::Closed);
                break;
        }
        observers.reset();
        lock.lock();
        if (m_observing) {
            m_observing = false;
            m_observed.notify_all();
        }
    }
}
