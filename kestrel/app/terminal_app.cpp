// SPDX-License-Identifier: MIT
#include "terminal_app.h"

#include <QTimer>

#include <memory>

#include "end_signals.h"
#include "terminal_dlg.h"
#include "terminal_view.h"

bool CTerminalApp::InitInstance() {
    auto dlg = std::make_unique<CTerminalDlg>();
    CEndSignals endSignals([window = dlg.get()](int) { window->OnEndSignal(); });
    dlg->OnInitDialog();
    if (m_onWindowReady) {
        CTerminalDlg* window = dlg.get();
        QTimer::singleShot(0, window, [this, window] { m_onWindowReady(*window); });
    }
    dlg->exec();
    // The exit steps may have ended the run before the serial threads or a paste had ended.
    dlg->m_terminal->GoOffLine(true);
    // With the line closed every byte received is in the capture; now it goes to the disk.
    dlg->StopCapture();
    dlg.reset();
    return false;
}
