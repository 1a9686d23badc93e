// SPDX-License-Identifier: MIT
// The way back for a line whose device has gone. While the device behind the open port is away
// (an adapter unplugged, a pseudo-terminal's other side closed, a network port's connection
// dropped), or was missing when the port was chosen, CLineWatch waits for it where the port
// leads and tells the view once it is back; the view then reopens the same port with the same
// device-control block (reconnect.cpp also holds those steps of the view).
//
// Waiting costs nothing: inotify on every folder the port's name leads through (the ports
// directory, each link's folder, the device's folder; not /dev/pts, where only other programs'
// new terminals appear), looking only at the names on the way, and for a network port one
// connection attempt a second at most, on a thread of its own so that the window never waits.
// Opens are paced too: never two within a second, and after an open that failed (a device that
// is there but busy or not yet allowed) the next one waits for the next change where the port
// leads, or for a retry 1, 2, 4 and then every 8 seconds.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "port_map.h"
#include "window_services.h"

class QSocketNotifier;

// Posted to the pane: the open line's device has gone (by whichever thread found out), and a
// network port's server accepts connections again (wParam: the wait it was found for).
inline constexpr uint32_t WM_SERIAL_LOST = WM_USER + 0x101;
inline constexpr uint32_t WM_SERIAL_RETURN = WM_USER + 0x102;

// From now on, the first failed look at the open line posts WM_SERIAL_LOST to hWnd, once.
void ArmLineLossReport(HWND hWnd);
// A look at the line failed while it was expected open (any thread).
void ReportLineLoss();

class CLineWatch : public QObject {
    Q_OBJECT

public:
    using Clock = std::chrono::steady_clock;

    explicit CLineWatch(HWND hWnd, QObject* parent = nullptr);
    ~CLineWatch() override;
    CLineWatch(const CLineWatch&) = delete;
    CLineWatch& operator=(const CLineWatch&) = delete;

    // Whether a port whose open just failed (err: the errno it left) is worth waiting for: its
    // name leads somewhere and the device is not there, or a network port's server did not
    // answer. A device that is there and refused the open (busy, permission, settings) is not.
    static bool DeviceMissing(uint8_t port, int err);

    // Waits for COMn's device, lost since now.
    void Start(uint8_t port);
    void Stop();
    bool Waiting() const { return m_waiting; }
    uint8_t Port() const { return m_port; }
    QDateTime Since() const { return m_since; }
    // The lost device was a pseudo-terminal: only a new mapping can bring the line back.
    bool AwaitsNewMapping() const;

    // The view's reopen after DeviceBack, for the pace: the next open comes a second later at
    // the earliest, or ten times as long as this one took; after a failed one, at the next
    // change where the port leads or at the next retry.
    void Attempted(bool ok, Clock::duration took);

    // WM_SERIAL_RETURN.
    void OnReturn(uintptr_t wait);

    // A byte typed or pasted while the line is lost: the beep of a refused key, at most one in
    // 150 ms, so that a paste is one beep and not thousands.
    void RefuseByte();

signals:
    // The device is back where the port leads: time to reopen.
    void DeviceBack();

private:
    struct Probe;

    void Evaluate();
    void Rearm(const ttyline::PortMapping& mapping);
    bool Returned(const ttyline::PortMapping& mapping) const;
    void ScheduleBack();
    void StartProbe(const std::string& url);
    void StopProbe();
    void OnNotify();

    const HWND m_hWnd;
    bool m_waiting = false;
    uint8_t m_port = 0;
    QDateTime m_since;
    uintptr_t m_wait = 0;  // counts the waits: a late answer of an earlier one is ignored
    // Where the port led when the wait began: a mapping by a weaker source (a removed link
    // that leaves the built-in device) is not the device coming back; nor is a pseudo-terminal
    // of the same number, which belongs to another program, unless the mapping was made anew.
    int m_rank = 0;
    std::string m_lostDevice;
    struct EntryId {
        ino_t ino = 0;
        int64_t changed = 0;
        bool operator==(const EntryId&) const = default;
    } m_lostEntry;

    int m_inotify = -1;
    QSocketNotifier* m_notifier = nullptr;
    std::set<int> m_watches;
    std::set<std::pair<int, std::string>> m_interest;  // (watch, name in its folder)
    QTimer m_paceTimer;
    QTimer m_retryTimer;
    Clock::time_point m_nextOpen{};
    Clock::duration m_retryDelay{};
    bool m_failedSinceChange = false;

    std::unique_ptr<Probe> m_probe;
    std::string m_probeUrl;
    Clock::time_point m_lastBeep{};
};
