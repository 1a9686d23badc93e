// SPDX-License-Identifier: MIT
// The code-entry keypad: digits make up one byte's code in the current base, which is sent as
// if typed in the pane as soon as the entry is complete.
#include "dialog_services.h"
#include "keypad_entry.h"
#include "terminal_dlg.h"
#include "terminal_view.h"

void CTerminalDlg::OnDigit(unsigned nID) {
    AddDigit(nID - 1002, false);
}

bool CTerminalDlg::AddDigit(unsigned nDigit, bool bPrepend) {
    const uint32_t code = PutKeypadDigit(m_strEntry, nDigit, bPrepend, m_terminal->m_chBase);
    const unsigned width = KeypadBaseFor(m_terminal->m_chBase).width;
    RefreshControls();
    bool complete = false;
    if (m_strEntry.size() == width) {
        if (code > 255) {
            m_strEntry.erase(0, width);
            MessageBeep(MB_ICONASTERISK);
        } else {
            m_terminal->SendByte(static_cast<int>(code));
        }
        complete = true;
    }
    RefreshControls();
    return complete;
}

void CTerminalDlg::OnSend() {
    // Zeros in front until the entry is complete; a complete entry is sent once more.
    while (!AddDigit(0, true)) {
    }
}

void CTerminalDlg::OnClear() {
    m_strEntry.clear();
    RefreshControls();
}
