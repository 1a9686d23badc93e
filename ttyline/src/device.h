// SPDX-License-Identifier: MIT
// The device layer: every operating-system call that the port object and the engines make goes
// through this interface. The POSIX implementation lives in device_posix.cpp; tests install a
// scripted fake through SetDeviceOpener.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "ttyline.h"

namespace ttyline {

// Calls that may overlap on one device: at most one reader-side call (ReadTimed, ReadQueued,
// WaitInput), at most one WriteTimed, and any number of ClearError, ClearErrorAwaiting,
// InterruptRead and InterruptWrite calls. Destroying the device closes it and discards what was
// read ahead; no call may still run on it then.
class Device {
public:
    virtual ~Device() = default;

    // SetupComm: records the input and output queue sizes (the kernel's queues are fixed).
    virtual bool Setup(uint32_t inQueue, uint32_t outQueue) = 0;

    // SetCommState: applies the device-control block. A setting the device cannot do fails,
    // with errno EINVAL (or the reason the device gave, such as EIO when it has gone, or for a
    // network port ETIMEDOUT, ECONNREFUSED or ECONNRESET).
    virtual bool SetState(const DCB& dcb) = 0;

    // ClearCommError: reports and clears the line-error mask and the queue counts. cbInQue
    // counts what waits: the bytes held in the layer's own read-ahead buffer and those the
    // kernel holds, so a caller that asks again without reading sees it grow as bytes arrive.
    // False when the device has gone (hang-up, EIO, ENXIO); *errors and *stat are then zero.
    virtual bool ClearError(uint32_t* errors, COMSTAT* stat) = 0;

    // ClearError for a caller that only wants to know whether `needed` bytes (not 0) are
    // queued, polled mode's loop: while the layer's own buffer holds as many, the kernel is not
    // asked and cbInQue counts its queue as last seen. A device whose counts are all at hand
    // answers as ClearError does.
    virtual bool ClearErrorAwaiting(uint32_t* errors, COMSTAT* stat, uint32_t /*needed*/) {
        return ClearError(errors, stat);
    }

    // Completion-mode read (ReadFileEx, alertable wait, cancel on time-out): waits at most
    // timeoutMs for n bytes and stores the number moved into buf (0 to n) in *moved. Returns
    // false only when the read cannot be started at all; the engine then goes polled. A device
    // that has gone still waits out the time-out and moves 0 bytes: never a busy loop.
    virtual bool ReadTimed(uint8_t* buf, uint32_t n, uint32_t timeoutMs, uint32_t* moved) = 0;

    // Polled-mode read (ReadFile after cbInQue reported enough): takes up to n bytes that are
    // already queued, without waiting, and returns how many it took.
    virtual uint32_t ReadQueued(uint8_t* buf, uint32_t n) = 0;

    // Polled mode's pause between two ClearError questions, while fewer than `want` bytes are
    // queued: returns when input may have arrived, or after at most timeoutMs, so an idle
    // polled line need not spin. Bytes the kernel holds are taken into the layer's own queue
    // meanwhile (which grows to hold `want` bytes if need be), so that cbInQue can reach any
    // count, also past what the kernel's own queue holds (4095 bytes on a terminal).
    virtual void WaitInput(uint32_t want, uint32_t timeoutMs) = 0;

    // Write (WriteFileEx or WriteFile with a bounded wait): hands bytes to the device until all
    // n are taken or timeoutMs has passed; the untaken rest is dropped (the cancel). Stores the
    // number taken in *moved. Returns false only when the write cannot be started at all.
    virtual bool WriteTimed(const uint8_t* data, uint32_t n, uint32_t timeoutMs,
                            uint32_t* moved) = 0;

    // Any thread: makes the reader-side wait in progress (ReadTimed or WaitInput), or the next
    // one if none is, return soon with what it has, so that the reader can step aside for a
    // write. A device without it lets its waits run their course, which is only slower.
    virtual void InterruptRead() {}

    // Any thread: makes a WriteTimed that waits for the device to take its bytes give up now,
    // as if its time had run out, so that closing a line whose output is held back need not
    // wait out the write's time-out. A device without it lets the write run its course.
    virtual void InterruptWrite() {}
};

// Opens the device of port n ("COMn", n = 1 to 255; 0 is never a device), locked against every
// other program. Null on failure, with nothing left behind and the reason in errno: ENOENT no
// device (none mapped, or no such path), EACCES permission, EBUSY held by another program,
// ENOTTY no terminal, for a network port the connection's failure; else what the system said.
std::unique_ptr<Device> OpenDevice(uint8_t port);

// Test seam: replaces OpenDevice's implementation; an empty function restores the POSIX one.
using DeviceOpener = std::function<std::unique_ptr<Device>(uint8_t port)>;
void SetDeviceOpener(DeviceOpener opener);

// GetTickCount: monotonic milliseconds, truncated to 32 bits, wrapping.
uint32_t TickCount();

// Test seam: makes TickCount() return `start` now and count on from there.
void SetTickStart(uint32_t start);

}  // namespace ttyline
