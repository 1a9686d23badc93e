// SPDX-License-Identifier: MIT
// CTerminalApp: the program's start and end. The main window runs modally for the whole life
// of the process; when it returns, the terminal goes off line with waiting and the process
// ends.
#pragma once

#include <functional>

class CTerminalDlg;

class CTerminalApp {
public:
    // Runs the window; false: the process ends (with exit status 0) without a loop of its own.
    bool InitInstance();

    // Called once the window has started up and before its modal run (tests drive the window
    // from here).
    std::function<void(CTerminalDlg&)> m_onWindowReady;
};
