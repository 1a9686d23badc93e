// SPDX-License-Identifier: MIT
#include "send_file_dlg.h"

#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Polls a running send and shows its progress until the send reports its end. The constructor
// starts the clock and the timer, whose ticks call Refresh; that reads the count, updates the
// display and, once running() is false, hides the window and calls m_onEnded. Cancel only passes
// the request on and sets a flag, so the window stays until a later Refresh finds the send ended.
// The period is in milliseconds.
constexpr int kRefreshPeriod = 250;
// The rate is that of the last two seconds, so it follows "Slow Transmission" as it changes.
constexpr int64_t kRateSpan = 2000;

}  // namespace

CSendFileDlg::CSendFileDlg(QWidget* pParent, const QString& strName, uint64_t nTotal, Send send)
    : QDialog(pParent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      m_nTotal(nTotal),
      m_send(std::move(send)) {
    setObjectName(QStringLiteral("sendFile"));
    setWindowTitle(QStringLiteral("Send File"));
    auto* layout = new QVBoxLayout(this);
    auto* name = new QLabel(QStringLiteral("Sending %1").arg(strName), this);
    // A file name that looks like markup is shown as it is written.
    name->setTextFormat(Qt::PlainText);
    layout->addWidget(name);
    m_progress = new QProgressBar(this);
    // The bar counts thousandths, so a large file does not overflow its int range; a range of 0 to
    // 0 makes it a busy indicator when the size is unknown.
    m_progress->setRange(0, nTotal ? 1000 : 0);
    m_progress->setTextVisible(nTotal != 0);
    layout->addWidget(m_progress);
    m_staticProgress = new QLabel(ProgressText(0, nTotal, 0), this);
    m_staticProgress->setObjectName(QStringLiteral("sendFileProgress"));
    layout->addWidget(m_staticProgress);
    m_btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_btnCancel->setObjectName(QStringLiteral("sendFileCancel"));
    // Keeps Enter from pressing Cancel.
    m_btnCancel->setAutoDefault(false);
    layout->addWidget(m_btnCancel, 0, Qt::AlignRight);
    connect(m_btnCancel, &QPushButton::clicked, this, &CSendFileDlg::Cancel);
    // As wide as the longest the progress can read, so the window never needs to grow.
    const uint64_t widest = nTotal ? nTotal : 999'999'999'999ULL;
    setMinimumWidth(fontMetrics().horizontalAdvance(ProgressText(widest, nTotal, 99'999'999)) +
                    layout->contentsMargins().left() + layout->contentsMargins().right() +
                    fontMetrics().averageCharWidth() * 4);
    m_clock.start();
    // Gives the first Refresh a sample to measure against.
    m_samples.emplace_back(0, 0);
    connect(&m_timer, &QTimer::timeout, this, &CSendFileDlg::Refresh);
    m_timer.start(kRefreshPeriod);
}

QString CSendFileDlg::ProgressText(uint64_t nSent, uint64_t nTotal, double dRate) {
    const QLocale locale;
    const QString rate = locale.toString(static_cast<qulonglong>(dRate + 0.5));
    if (nTotal == 0)
        return QStringLiteral("%1 bytes, %2 bytes/s")
            .arg(locale.toString(static_cast<qulonglong>(nSent)), rate);
    return QStringLiteral("%1 of %2 bytes, %3 bytes/s")
        .arg(locale.toString(static_cast<qulonglong>(nSent)),
             locale.toString(static_cast<qulonglong>(nTotal)), rate);
}

void CSendFileDlg::Refresh() {
    const uint64_t nSent = m_send.sent();
    const int64_t now = m_clock.elapsed();
    m_samples.emplace_back(now, nSent);
    // Drops the oldest sample while the next one is old enough to span the two seconds. At 3000 ms
    // with samples at 750, 1000 and 1250, the first goes and 1000 stays; 1920 bytes since then
    // make 960 bytes/s.
    while (m_samples.size() > 2 && m_samples[1].first <= now - kRateSpan)
        m_samples.pop_front();
    const auto& [then, sentThen] = m_samples.front();
    const double dRate = now > then ? static_cast<double>(nSent - sentThen) * 1000.0 /
                                          static_cast<double>(now - then)
                                    : 0.0;
    m_staticProgress->setText(ProgressText(nSent, m_nTotal, dRate));
    // The cap keeps the bar at its end if a file yields more bytes than its size said.
    if (m_nTotal)
        m_progress->setValue(
            static_cast<int>(std::min<uint64_t>(nSent, m_nTotal) * 1000 / m_nTotal));
    if (m_send.running())
        return;
    // The timer stops before the handler runs: a message box opened there has its own event loop,
    // in which another tick would report the end again.
    m_timer.stop();
    hide();
    if (m_onEnded)
        m_onEnded(m_bCancelled);
}

void CSendFileDlg::Cancel() {
    if (m_bCancelled)
        return;
    m_bCancelled = true;
    m_btnCancel->setEnabled(false);
    m_send.cancel();
}

// The base class is not called, as it would hide the window while the send is still ending.
void CSendFileDlg::reject() {
    Cancel();
}
