// SPDX-License-Identifier: MIT
// The small window of File > Send File...: which file goes out, how many of its bytes have been
// handed to the line and at what rate, and Cancel. It only shows the send and passes Cancel on;
// the send itself runs through the view's paste path.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

class QLabel;
class QProgressBar;
class QPushButton;

class CSendFileDlg : public QDialog {
    Q_OBJECT

public:
    struct Send {
        std::function<uint64_t()> sent;  // bytes handed to the line so far
        std::function<bool()> running;   // false once the send has ended
        std::function<void()> cancel;
    };
    // nTotal: the file's size, 0 when it is not known (a device, a pipe).
    CSendFileDlg(QWidget* pParent, const QString& strName, uint64_t nTotal, Send send);

    // "12,345 of 1,000,000 bytes, 960 bytes/s"; without a total "12,345 bytes, ...".
    static QString ProgressText(uint64_t nSent, uint64_t nTotal, double dRate);

    // Runs once the send has ended, with whether it was cancelled.
    std::function<void(bool bCancelled)> m_onEnded;

    // Looks at the send again (4 times a second by its timer).
    void Refresh();
    // As the Cancel button: the send stops at its next byte.
    void Cancel();

protected:
    void reject() override;  // Escape and the title bar's close button cancel too

private:
    const uint64_t m_nTotal;
    Send m_send;
    bool m_bCancelled = false;
    QLabel* m_staticProgress = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_btnCancel = nullptr;
    QTimer m_timer;
    QElapsedTimer m_clock;
    // (milliseconds, bytes sent) of the last seconds, for the rate.
    std::deque<std::pair<int64_t, uint64_t>> m_samples;
};
