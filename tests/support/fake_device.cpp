// SPDX-License-Identifier: MIT
#include "fake_device.h"

#include <algorithm>
#include <chrono>

namespace testing_support {

// Stands in for a serial device by serving every call from the state of its FakeLine. Bytes passed
// to deliver collect in m_incoming, where ReadTimed and ReadQueued take them; WriteTimed appends
// to m_written. Failures, stalls and the loss of the device are flags set on the line beforehand
// and looked at when a call runs. The one m_mutex guards all of that state, and m_changed wakes
// the waits, which release the mutex while they sleep. The device holds only a reference, so the
// line must outlive it: even its destructor locks the line's mutex to count itself out.
class FakeLine::Device final : public ttyline::Device {
public:
    explicit Device(FakeLine& line) : m_line(line) {}
    ~Device() override {
        std::lock_guard<std::mutex> lock(m_line.m_mutex);
        --m_line.m_live;
    }

    bool Setup(uint32_t, uint32_t) override {
        std::lock_guard<std::mutex> lock(m_line.m_mutex);
        return !m_line.m_failSetup;
    }

    bool SetState(const DCB& dcb) override {
        std::lock_guard<std::mutex> lock(m_line.m_mutex);
        m_line.m_lastState = dcb;
        return !m_line.m_failSetState;
    }

    bool ClearError(uint32_t* errors, COMSTAT* stat) override {
        std::lock_guard<std::mutex> lock(m_line.m_mutex);
        ++m_line.m_clearError;
        *errors = 0;
        *stat = COMSTAT{};
        // A lost device fails here before the pending errors are taken, so m_errors keeps them;
        // the caller still gets zeroed results.
        if (m_line.m_gone)
            return false;
        *errors = m_line.m_errors;
        m_line.m_errors = 0;
        stat->cbInQue = static_cast<uint32_t>(m_line.m_incoming.size());
        return true;
    }

    bool ReadTimed(uint8_t* buf, uint32_t n, uint32_t timeoutMs, uint32_t* moved) override {
        std::unique_lock<std::mutex> lock(m_line.m_mutex);
        ++m_line.m_readTimed;
        *moved = 0;
        if (m_line.m_failReadStart)
            return false;
        Enter(m_line.m_inRead, m_line.m_inWrite);
        // Sleeps until all n bytes are there, not just some: with 3 bytes queued and n of 8 it
        // runs out the time and then moves 3. Once the line is gone only an interrupt ends it
        // early.
        m_line.m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return m_line.m_interrupted || (!m_line.m_gone && m_line.m_incoming.size() >= n);
        });
        // The request is used up here. InterruptRead leaves a flag, not just a wake-up, so one
        // that comes before the wait begins still ends that wait.
        m_line.m_interrupted = false;
        if (!m_line.m_gone)
            *moved = Take(buf, n);
        --m_line.m_inRead;
        return true;
    }

    void InterruptRead() override {
        {
            std::lock_guard<std::mutex> lock(m_line.m_mutex);
            m_line.m_interrupted = true;
        }
        m_line.m_changed.notify_all();
    }

    uint32_t ReadQueued(uint8_t* buf, uint32_t n) override {
        std::lock_guard<std::mutex> lock(m_line.m_mutex);
        ++m_line.m_readQueued;
        Enter(m_line.m_inRead, m_line.m_inWrite);
        const uint32_t moved = m_line.m_gone ? 0 : Take(buf, n);
        --m_line.m_inRead;
        return moved;
    }

    void WaitInput(uint32_t /*want*/, uint32_t timeoutMs) override {
        std::unique_lock<std::mutex> lock(m_line.m_mutex);
        ++m_line.m_waitInput;
        // With virtual time nothing sleeps: the tick moves on by the smaller of the two values, so
        // a 50 ms timeout with a step of 10 advances it by 10. A pending interrupt stays set on
        // this path.
        if (m_line.m_virtualStep != 0) {
            ttyline::SetTickStart(ttyline::TickCount() + std::min(timeoutMs, m_line.m_virtualStep));
            return;
        }
        const size_t had = m_line.m_incoming.size();
        // Wakes on a change in the queue's size, not on bytes already there, so input left unread
        // does not end the wait at once.
        m_line.m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return m_line.m_interrupted || m_line.m_incoming.size() != had;
        });
        m_line.m_interrupted = false;
    }

    bool WriteTimed(const uint8_t* data, uint32_t n, uint32_t timeoutMs, uint32_t* moved) override {
        std::unique_lock<std::mutex> lock(m_line.m_mutex);
        // The index and the timeout are recorded before the start can fail, so refused writes
        // count too, and stallWriteCalls must number them.
        const size_t call = static_cast<size_t>(m_line.m_writes++);
        m_line.m_writeTimeouts.push_back(timeoutMs);
        *moved = 0;
        if (m_line.m_failWriteStart)
            return false;
        Enter(m_line.m_inWrite, m_line.m_inRead);
        const bool stalled = m_line.m_stalled.count(call) != 0;
        for (uint32_t i = 0; i < n && !stalled && !m_line.m_gone; ++i) {
            m_line.m_written.push_back(data[i]);
            ++*moved;
            // SIZE_MAX means no limit is set. With 3 left and n of 5, three bytes are stored, the
            // count reaches 0, the line is gone and *moved is 3.
            if (m_line.m_vanishAfter != SIZE_MAX && --m_line.m_vanishAfter == 0)
                m_line.m_gone = true;
        }
        // The predicate is never true, so notifications cannot shorten the stall. The mutex is
        // free meanwhile, which lets a read enter and be seen as overlapping.
        if (stalled)
            m_line.m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [] { return false; });
        --m_line.m_inWrite;
        return true;
    }

private:
    // Called with the mutex held, and paired with a decrement by the caller. The other count can
    // be nonzero only while that call sleeps in wait_for; m_overlap then stays set for the life of
    // the line.
    void Enter(int& mine, int other) {
        ++mine;
        if (other != 0)
            m_line.m_overlap = true;
    }

    // Removes up to n bytes from the front, in order of arrival, and returns how many. The caller
    // must hold the mutex.
    uint32_t Take(uint8_t* buf, uint32_t n) {
        const size_t count = std::min<size_t>(n, m_line.m_incoming.size());
        std::copy_n(m_line.m_incoming.begin(), count, buf);
        m_line.m_incoming.erase(m_line.m_incoming.begin(),
                                m_line.m_incoming.begin() + static_cast<ptrdiff_t>(count));
        return static_cast<uint32_t>(count);
    }

    FakeLine& m_line;
};

FakeLine::FakeLine() {
    // The opener captures this, so it must not stay installed after the line is destroyed.
    ttyline::SetDeviceOpener([this](uint8_t port) { return open(port); });
}

FakeLine::~FakeLine() {
    // The library's devices point into this line: take the port off line before it goes.
    IO_Offline(1);
    ttyline::SetDeviceOpener(nullptr);
}

std::unique_ptr<ttyline::Device> FakeLine::open(uint8_t port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Recorded before any refusal, so a failed open also updates the last port and the live count.
    m_lastPort = port;
    m_liveAtLastOpen = m_live;
    if (m_failOpen || port == 0)
        return nullptr;
    ++m_opens;
    ++m_live;
    return std::make_unique<Device>(*this);
}

// Appends behind whatever is still unread, then wakes the sleepers after unlocking so that they
// can take the mutex at once.
void FakeLine::deliver(const std::vector<uint8_t>& bytes) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_incoming.insert(m_incoming.end(), bytes.begin(), bytes.end());
    }
    m_changed.notify_all();
}

void FakeLine::reportErrors(uint32_t mask) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Masks add up until ClearError takes them: 0x2 and then 0x8 are reported together as 0xA.
    m_errors |= mask;
}

void FakeLine::vanish() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gone = true;
    }
    m_changed.notify_all();
}

void FakeLine::vanishAfterWriting(size_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vanishAfter = bytes;
}

// Each setter changes its flag under the mutex; a call already past its check is not affected.
#define FAKE_SETTER(name, field)                   \
    void FakeLine::name(bool on) {                 \
        std::lock_guard<std::mutex> lock(m_mutex); \
        field = on;                                \
    }
FAKE_SETTER(failOpen, m_failOpen)
FAKE_SETTER(failSetup, m_failSetup)
FAKE_SETTER(failSetState, m_failSetState)
FAKE_SETTER(failReadStart, m_failReadStart)
FAKE_SETTER(failWriteStart, m_failWriteStart)
#undef FAKE_SETTER

void FakeLine::stallWriteCalls(std::set<size_t> calls) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stalled = std::move(calls);
}

void FakeLine::useVirtualTime(uint32_t stepMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Zero brings back real waiting in WaitInput.
    m_virtualStep = stepMs;
}

// Each getter returns a copy made under the mutex, so a test can look while the library's threads
// are still using the line.
#define FAKE_GETTER(type, name, expr)              \
    type FakeLine::name() const {                  \
        std::lock_guard<std::mutex> lock(m_mutex); \
        return expr;                               \
    }
FAKE_GETTER(std::vector<uint8_t>, written, m_written)
FAKE_GETTER(std::vector<uint32_t>, writeTimeouts, m_writeTimeouts)
FAKE_GETTER(size_t, queued, m_incoming.size())
FAKE_GETTER(int, opens, m_opens)
FAKE_GETTER(int, liveDevices, m_live)
FAKE_GETTER(uint8_t, lastPort, m_lastPort)
FAKE_GETTER(int, liveAtLastOpen, m_liveAtLastOpen)
FAKE_GETTER(DCB, lastState, m_lastState)
FAKE_GETTER(int, readTimedCalls, m_readTimed)
FAKE_GETTER(int, readQueuedCalls, m_readQueued)
FAKE_GETTER(int, clearErrorCalls, m_clearError)
FAKE_GETTER(int, waitInputCalls, m_waitInput)
FAKE_GETTER(int, writeCalls, m_writes)
FAKE_GETTER(bool, readAndWriteOverlapped, m_overlap)
#undef FAKE_GETTER

}  // namespace testing_support
