// SPDX-License-Identifier: MIT
// File > Send File...: a file's bytes, as they are, through the paste's path: paced by what the
// line takes and by "Slow Transmission", keys typed meanwhile queued behind the bytes already
// on their way, shown with local echo. A small window shows the progress and cancels.
#include <QAction>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cstring>
#include <memory>

#include "dialog_services.h"
#include "file_stream.h"
#include "line_errors.h"
#include "line_writer.h"
#include "paste_thread.h"
#include "send_file_dlg.h"
#include "terminal_dlg.h"
#include "terminal_view.h"
#include "transfer_dialogs.h"

void CTerminalDlg::OnFileSendFile() {
    if (m_sendFile)
        return;
    const QString strPath = RunSendFileDialog(this);
    if (strPath.isEmpty())
        return;
    int nError = 0;
    const std::shared_ptr<CFileStream> stream =
        CFileStream::Open(QFile::encodeName(strPath).toStdString(), &nError);
    if (!stream) {
        MessageBox(this,
                   QStringLiteral("Cannot send \"%1\": %2.")
                       .arg(strPath, QString::fromLocal8Bit(std::strerror(nError))),
                   QStringLiteral("Send File Error"), MB_ICONEXCLAMATION);
        return;
    }
    // A paste off line runs through and sends nothing; a file would be counted as sent.
    if (!m_terminal->m_bOnLine) {
        MessageBox(this, QStringLiteral("Cannot send \"%1\": the line is not open.").arg(strPath),
                   QStringLiteral("Send File Error"), MB_ICONEXCLAMATION);
        return;
    }
    const std::shared_ptr<CPasteThread> thread = m_terminal->StartStream(stream->Source());
    // The send has ended once its bytes have been handed over and the line writer has done with
    // them (or once cancelled), so that what the line refused can be told at the end.
    const LineReport notSentBefore = NotSentSoFar();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    CLineWriter* writer = &m_terminal->LineWriter();
    m_sendFile = new CSendFileDlg(this, QFileInfo(strPath).fileName(), stream->Size(),
                                  {[thread] { return thread->Posted(); },
                                   [thread, cancelled, writer] {
                                       return thread->IsRunning() ||
                                              (!cancelled->load() && writer->Pending() > 0);
                                   },
                                   [thread, cancelled] {
                                       cancelled->store(true);
                                       thread->Cancel();
                                   }});
    m_actSendFile->setEnabled(false);
    CSendFileDlg* dlg = m_sendFile;
    dlg->m_onEnded = [this, dlg, stream, strPath, notSentBefore](bool bCancelled) {
        m_sendFile = nullptr;
        m_actSendFile->setEnabled(true);
        dlg->deleteLater();
        if (bCancelled)
            return;
        if (stream->Error() != 0) {
            MessageBox(this,
                       QStringLiteral("Send File stopped: cannot read \"%1\": %2.")
                           .arg(strPath, QString::fromLocal8Bit(std::strerror(stream->Error()))),
                       QStringLiteral("Send File Error"), MB_ICONEXCLAMATION);
            return;
        }
        // Bytes refused during the send (typed ones among them, if any were): a send that the
        // line did not take whole never ends in silence, shown or not.
        const LineReport now = NotSentSoFar();
        LineReport during;
        during.timedOut = now.timedOut - notSentBefore.timedOut;
        during.gone = now.gone - notSentBefore.gone;
        during.closed = now.closed - notSentBefore.closed;
        const std::string why = DescribeNotSent(during);
        if (!why.empty())
            MessageBox(this,
                       QStringLiteral("Sending \"%1\" ended with bytes the line did not take:\n%2")
                           .arg(strPath, QString::fromStdString(why)),
                       QStringLiteral("Send File Error"), MB_ICONEXCLAMATION);
    };
    dlg->show();
}

void CTerminalDlg::CancelSendFile() {
    if (m_sendFile)
        m_sendFile->Cancel();
}
