// Help: both items open the About box.
#include "terminal_dlg.h"

void CTerminalDlg::OnAppAbout() {}
