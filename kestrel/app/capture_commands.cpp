// SPDX-License-Identifier: MIT
// File > Capture... and Stop Capture, and `kestrel --capture FILE`: the received bytes (and in
// a log, the sent bytes and line errors too) go into a file while the line runs.
#include <QAction>
#include <QFile>

#include <cstring>

#include "capture_writer.h"
#include "dialog_services.h"
#include "terminal_dlg.h"
#include "terminal_view.h"
#include "transfer_dialogs.h"

namespace {

QString Reason(int nError) {
    return QString::fromLocal8Bit(std::strerror(nError));
}

}  // namespace

void CTerminalDlg::OnFileCapture() {
    if (m_capture) {
        StopCapture();
        return;
    }
    CaptureFileType type = CaptureFileType::Raw;
    const QString strPath = RunCaptureDialog(this, QString(), &type);
    if (strPath.isEmpty())
        return;
    StartCapture(strPath, type == CaptureFileType::Log ? CaptureForm::Log : CaptureForm::Raw);
}

bool CTerminalDlg::StartCapture(const QString& strPath, CaptureForm form) {
    StopCapture();
    int nError = 0;
    const uint64_t nCapture = ++m_nCaptureCount;
    // Told to the window's thread; a window that has gone is told nothing.
    auto onFailure = [this, nCapture](int error) {
        QMetaObject::invokeMethod(
            this, [this, nCapture, error] { OnCaptureFailed(nCapture, error); },
            Qt::QueuedConnection);
    };
    m_capture =
        CaptureWriter::Start(QFile::encodeName(strPath).toStdString(), form, onFailure, &nError);
    if (!m_capture) {
        MessageBox(this,
                   QStringLiteral("Cannot capture to \"%1\": %2.").arg(strPath, Reason(nError)),
                   QStringLiteral("Capture Error"), MB_ICONEXCLAMATION);
        ShowCaptureState();
        return false;
    }
    m_terminal->SetCapture(m_capture.get());
    ShowCaptureState();
    return true;
}

void CTerminalDlg::StopCapture() {
    if (!m_capture)
        return;
    m_terminal->SetCapture(nullptr);
    const int nError = m_capture->Stop();
    const QString strPath = QString::fromLocal8Bit(m_capture->Path().c_str());
    m_capture.reset();
    ShowCaptureState();
    if (nError != 0)
        MessageBox(this,
                   QStringLiteral("The capture \"%1\" may be incomplete: %2.")
                       .arg(strPath, Reason(nError)),
                   QStringLiteral("Capture Error"), MB_ICONEXCLAMATION);
}

void CTerminalDlg::OnCaptureFailed(uint64_t nCapture, int nError) {
    // A capture that was stopped or replaced meanwhile has said its last.
    if (!m_capture || nCapture != m_nCaptureCount)
        return;
    m_terminal->SetCapture(nullptr);
    const QString strPath = QString::fromLocal8Bit(m_capture->Path().c_str());
    m_capture->Stop();
    m_capture.reset();
    ShowCaptureState();
    MessageBox(
        this,
        QStringLiteral("Capture stopped: cannot write to \"%1\": %2.").arg(strPath, Reason(nError)),
        QStringLiteral("Capture Error"), MB_ICONEXCLAMATION);
}

void CTerminalDlg::ShowCaptureState() {
    m_actCapture->setText(m_capture ? QStringLiteral("Stop &Capture")
                                    : QStringLiteral("&Capture..."));
    // The status line says into which file, at once rather than at its next look.
    UpdateStatusLine();
}
