// The settings files: reading one into the view, writing the view's settings, and the File
// menu's Open, Save and Save As.
#include "dialog_services.h"
#include "terminal_dlg.h"

bool CTerminalDlg::ReadSettings() {
    // Settings files are not read yet: nothing changes.
    return false;
}

bool CTerminalDlg::WriteSettings() { return false; }

void CTerminalDlg::OnFileOpen() {}

void CTerminalDlg::OnFileSave() {}

void CTerminalDlg::OnFileSaveAs() {
    // The dialog is offered; nothing is written until settings files can be written.
    RunFileDialog(this, FileDialogKind::SaveAs, m_strFileName);
}
