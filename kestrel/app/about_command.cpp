// SPDX-License-Identifier: MIT
// Help: both items open the About box.
#include "about_dlg.h"
#include "terminal_dlg.h"

void CTerminalDlg::OnAppAbout() {
    CAboutDlg dlg(this);
    dlg.exec();
}
