// SPDX-License-Identifier: MIT
// Ending on SIGTERM, SIGINT and SIGHUP (a kill, Ctrl+C in the terminal Kestrel was started from,
// the session ending) as on Close: the line goes off, the library's threads end, and the
// process ends; nothing asks, so the settings are not written. The handler only writes the
// signal's number into a pipe; the Qt loop reads it and runs the exit steps on the UI thread.
#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

class CEndSignals : public QObject {
    Q_OBJECT

public:
    // Installs the handlers; `onSignal` runs on the UI thread once a signal has come.
    explicit CEndSignals(std::function<void(int)> onSignal);
    // Puts the handlers that were there before back.
    ~CEndSignals() override;

    CEndSignals(const CEndSignals&) = delete;
    CEndSignals& operator=(const CEndSignals&) = delete;

private:
    void OnReadable();

    std::function<void(int)> m_onSignal;
    QSocketNotifier* m_notifier = nullptr;
};
