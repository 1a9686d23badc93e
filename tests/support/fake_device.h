// SPDX-License-Identifier: MIT
// A scripted stand-in for a serial device, for what a pseudo-terminal cannot show: line
// errors, a device that vanishes, reads that cannot be started, stalled writes, and a clock
// that moves only when the engine waits. Install() puts it behind the library's OpenDevice.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "device.h"

namespace testing_support {

class FakeLine {
public:
    FakeLine();
    ~FakeLine();  // takes the port off line and restores the POSIX opener
    FakeLine(const FakeLine&) = delete;
    FakeLine& operator=(const FakeLine&) = delete;

    // What the devices opened on this line do.
    void deliver(const std::vector<uint8_t>& bytes);  // bytes the line receives
    void reportErrors(uint32_t mask);                 // reported (and cleared) by ClearError
    void vanish();                                    // the device has gone from now on
    void vanishAfterWriting(size_t bytes);            // gone once that many more are taken
    void failOpen(bool on);
    void failSetup(bool on);
    void failSetState(bool on);
    void failReadStart(bool on);   // ReadTimed cannot be started
    void failWriteStart(bool on);  // WriteTimed cannot be started
    // The write calls with these indexes (counted from 0) take nothing and wait out their time.
    void stallWriteCalls(std::set<size_t> calls);
    // WaitInput advances the library's tick by at most stepMs instead of waiting.
    void useVirtualTime(uint32_t stepMs);

    // What happened.
    std::vector<uint8_t> written() const;
    std::vector<uint32_t> writeTimeouts() const;  // one per WriteTimed call
    size_t queued() const;
    int opens() const;
    int liveDevices() const;
    uint8_t lastPort() const;
    int liveAtLastOpen() const;  // devices still open when the last open was asked for
    DCB lastState() const;       // the DCB of the last SetState
    int readTimedCalls() const;
    int readQueuedCalls() const;
    int clearErrorCalls() const;
    int waitInputCalls() const;
    int writeCalls() const;
    bool readAndWriteOverlapped() const;  // a read and a write ran at the same time

private:
    class Device;
    std::unique_ptr<ttyline::Device> open(uint8_t port);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<uint8_t> m_incoming;
    std::vector<uint8_t> m_written;
    std::vector<uint32_t> m_writeTimeouts;
    std::set<size_t> m_stalled;
    uint32_t m_errors = 0;
    bool m_gone = false;
    size_t m_vanishAfter = SIZE_MAX;
    bool m_failOpen = false, m_failSetup = false, m_failSetState = false;
    bool m_failReadStart = false, m_failWriteStart = false;
    uint32_t m_virtualStep = 0;
    int m_opens = 0, m_live = 0;
    uint8_t m_lastPort = 0;
    int m_liveAtLastOpen = 0;
    DCB m_lastState{};
    int m_readTimed = 0, m_readQueued = 0, m_clearError = 0, m_waitInput = 0, m_writes = 0;
    int m_inRead = 0, m_inWrite = 0;
    bool m_overlap = false;
    bool m_interrupted = false;  // InterruptRead: the reader's wait returns
};

}  // namespace testing_support
