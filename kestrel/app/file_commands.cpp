// SPDX-License-Identifier: MIT
// The settings files: reading one into the view, writing the view's settings, and the File
// menu's Open, Save and Save As. The format itself is kestrel_settings'; these only copy the
// settings between the view and the file and run the dialogs.
#include <QCheckBox>
#include <QFile>

#include "dcb_bytes.h"
#include "dialog_services.h"
#include "settings_format.h"
#include "terminal_dlg.h"
#include "terminal_view.h"

namespace {

std::string LocalPath(const QString& strFileName) {
    return QFile::encodeName(strFileName).toStdString();
}

TerminalSettings SettingsOf(const CTerminalView& view, const QCheckBox& chkSlowTransmission) {
    TerminalSettings settings;
    settings.nDisplayMode = view.m_nDisplayMode;
    settings.chBase = view.m_chBase;
    settings.bLocalEcho = view.m_bLocalEcho;
    settings.bCanBackspace = view.m_bCanBackspace;
    settings.nPortNumber = view.m_nPortNumber;
    settings.dcb = DcbBytes(view.m_portDcb);
    settings.nSlowTransmission = chkSlowTransmission.isChecked() ? 1 : 0;
    return settings;
}

void ReportNotSaved(QWidget* pParent) {
    MessageBox(pParent, QStringLiteral("File Not Saved!"), QStringLiteral("File Error"),
               MB_ICONEXCLAMATION);
}

}  // namespace

bool CTerminalDlg::ReadSettings() {
    CTerminalView& view = *m_terminal;
    TerminalSettings settings = SettingsOf(view, *m_chkSlowTransmission);
    bool bResetBackCount = false;
    const SettingsRead result =
        ReadSettingsFile(LocalPath(m_strFileName), settings, bResetBackCount);
    if (result == SettingsRead::NotOpened)
        return false;

    // Display settings and slow transmission take effect even when the file breaks off later.
    view.m_nDisplayMode = settings.nDisplayMode;
    if (bResetBackCount)
        view.m_nBackCount = 0;
    // The keypad entry stays as keyed in, also when the file brings another base: only choosing
    // a base in its list empties it.
    view.m_chBase = settings.chBase;
    view.m_bLocalEcho = settings.bLocalEcho;
    view.m_bCanBackspace = settings.bCanBackspace;
    m_chkSlowTransmission->setChecked(settings.nSlowTransmission != 0);
    g_slowTransmission.store(settings.nSlowTransmission);

    if (result == SettingsRead::Complete) {
        const DCB dcb = DcbFromBytes(settings.dcb);
        view.GoOnLine(settings.nPortNumber, &dcb);
        view.SnapshotSettings();
    }
    // Also after a read error: the panel shows what the view now holds, with the star.
    RefreshControls();
    return result == SettingsRead::Complete;
}

bool CTerminalDlg::WriteSettings() {
    if (!WriteSettingsFile(LocalPath(m_strFileName),
                           SettingsOf(*m_terminal, *m_chkSlowTransmission)))
        return false;
    m_terminal->SnapshotSettings();
    RefreshControls();
    return true;
}

void CTerminalDlg::OnFileOpen() {
    const QString strPath = RunFileDialog(this, FileDialogKind::Open, QString());
    if (strPath.isEmpty())
        return;
    m_strFileName = strPath;
    ReadSettings();
    // An unreadable file changes no setting, but the title names the new file.
    RefreshControls();
}

void CTerminalDlg::OnFileSave() {
    if (m_strFileName.isEmpty()) {
        OnFileSaveAs();
        return;
    }
    if (!WriteSettings())
        ReportNotSaved(this);
}

void CTerminalDlg::OnFileSaveAs() {
    const QString strPath = RunFileDialog(this, FileDialogKind::SaveAs, m_strFileName);
    if (strPath.isEmpty())
        return;
    m_strFileName = strPath;
    if (!WriteSettings()) {
        RefreshControls();
        ReportNotSaved(this);
    }
}
