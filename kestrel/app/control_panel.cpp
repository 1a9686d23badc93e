// SPDX-License-Identifier: MIT
// The control panel: the eight lists, the refresh that mirrors the view's settings, and the
// handlers that change them.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "keypad_entry.h"
#include "panel_lists.h"
#include "port_list.h"
#include "terminal_dlg.h"
#include "terminal_view.h"

namespace {

void Fill(QComboBox* list, const std::vector<ListEntry>& entries) {
    for (const ListEntry& entry : entries) {
        list->addItem(entry.text);
        list->setItemData(list->count() - 1, entry.data);
    }
}

// The entry the refresh last selected, against which a user's choice counts as a change.
constexpr char kShownIndex[] = "kestrelShownIndex";

// The first entry whose item data equals the value, or no selection when none does (a settings
// file can bring any value).
void SelectItemData(QComboBox* list, uint32_t value) {
    int found = -1;
    for (int i = 0; i < list->count(); ++i) {
        if (list->itemData(i).toUInt() == value) {
            found = i;
            break;
        }
    }
    list->setCurrentIndex(found);
    list->setProperty(kShownIndex, found);
}

// The selected entry's item data; a list that shows no selection keeps the value it stands for.
uint32_t SelectedItemData(const QComboBox* list, uint32_t current) {
    return list->currentIndex() < 0 ? current : list->currentData().toUInt();
}

}  // namespace

void CTerminalDlg::ConnectSelChange(QComboBox* list, void (CTerminalDlg::*handler)()) {
    // A list reports every choice, also of the entry it shows: choosing the shown port again
    // must not reopen the line, which drops DTR and RTS for a moment and resets many boards.
    connect(list, &QComboBox::activated, this, [this, list, handler](int index) {
        const QVariant shown = list->property(kShownIndex);
        if (!shown.isValid() || shown.toInt() != index)
            (this->*handler)();
    });
}

void CTerminalDlg::FillLists() {
    Fill(m_cboPort, PortEntries());
    Fill(m_cboBaudRate, BaudRateEntries(m_dwBaudRates));
    Fill(m_cboDisplayMode, DisplayModeEntries());
    Fill(m_cboBase, BaseEntries());
    Fill(m_cboFlowControl, FlowControlEntries());
    Fill(m_cboParity, ParityEntries());
    Fill(m_cboDataBits, DataBitsEntries());
    Fill(m_cboStopBits, StopBitsEntries());
    for (QComboBox* list : findChildren<QComboBox*>())
        list->setCurrentIndex(-1);
    m_cboPort->RefreshEntries();
}

void CTerminalDlg::RefreshControls() {
    CTerminalView& view = *m_terminal;
    m_staticEntry->setText(QString::fromStdString(m_strEntry));
    m_btnSend->setEnabled(!m_strEntry.empty());
    m_btnClear->setEnabled(!m_strEntry.empty());
    for (unsigned digit = 1; digit < 16; ++digit)
        m_btnDigit[digit]->setEnabled(KeypadDigitEnabled(digit, view.m_chBase));
    SelectItemData(m_cboDisplayMode, view.m_nDisplayMode);
    m_chkLocalEcho->setChecked(view.m_bLocalEcho != 0);
    m_chkCanBackspace->setChecked(view.m_bCanBackspace != 0);
    SelectItemData(m_cboPort, view.m_nPortNumber);
    // A refused port says why, in its tooltip and in that of "On Line".
    const int refusal = view.m_bOnLine ? 0 : view.m_nOpenError;
    m_cboPort->SetRefusal(view.m_nPortNumber, refusal);
    m_cboPort->RefreshCurrentTooltip();
    SelectItemData(m_cboBaudRate, view.m_portDcb.BaudRate);
    SelectItemData(m_cboBase, static_cast<uint8_t>(view.m_chBase));
    SelectItemData(m_cboFlowControl, view.GetFlowControl());
    SelectItemData(m_cboParity, view.m_portDcb.Parity);
    SelectItemData(m_cboDataBits, view.m_portDcb.ByteSize);
    SelectItemData(m_cboStopBits, view.m_portDcb.StopBits);
    // A lost line keeps the user's choice, and says since when; a refused port says why.
    m_chkOnLine->setChecked(view.m_bOnLine || view.IsLineLost());
    m_chkOnLine->setToolTip(view.IsLineLost() ? LostLineTooltip()
                                              : RefusalText(view.m_nPortNumber, refusal));
    setWindowTitle(WindowTitle(m_strFileName, view.SettingsChanged()));
    UpdatePortDevice();
    UpdateStatusLine();
    // Typing goes to the line after a change made with the mouse; a user who went into the
    // panel from the keyboard stays there until going back (F6) or clicking the pane.
    if (!m_bFocusInPanel)
        view.setFocus(Qt::OtherFocusReason);
}

void CTerminalDlg::ApplyLineSettings() {
    const CTerminalView& view = *m_terminal;
    const DCB& dcb = view.m_portDcb;
    m_terminal->GoOnLineWithSettings(
        static_cast<int32_t>(SelectedItemData(m_cboPort, view.m_nPortNumber)),
        SelectedItemData(m_cboBaudRate, dcb.BaudRate),
        static_cast<int32_t>(SelectedItemData(m_cboFlowControl, view.GetFlowControl())),
        static_cast<int32_t>(SelectedItemData(m_cboParity, dcb.Parity)),
        static_cast<int32_t>(SelectedItemData(m_cboDataBits, dcb.ByteSize)),
        static_cast<int32_t>(SelectedItemData(m_cboStopBits, dcb.StopBits)));
    RefreshControls();
}

void CTerminalDlg::OnSelChangeLine() {
    ApplyLineSettings();
}

void CTerminalDlg::OnSelChangeDisplayMode() {
    m_terminal->m_nDisplayMode =
        static_cast<uint8_t>(SelectedItemData(m_cboDisplayMode, m_terminal->m_nDisplayMode));
    if (m_terminal->m_nDisplayMode & 1)
        m_terminal->m_nBackCount = 0;
    RefreshControls();
}

void CTerminalDlg::OnSelChangeBase() {
    m_terminal->m_chBase = static_cast<char>(
        SelectedItemData(m_cboBase, static_cast<uint8_t>(m_terminal->m_chBase)) & 0xFF);
    m_strEntry.clear();
    RefreshControls();
}

void CTerminalDlg::OnLocalEcho() {
    m_terminal->m_bLocalEcho = m_terminal->m_bLocalEcho ? 0 : 1;
    RefreshControls();
}

void CTerminalDlg::OnCanBackspace() {
    m_terminal->m_bCanBackspace = m_terminal->m_bCanBackspace ? 0 : 1;
    RefreshControls();
}

void CTerminalDlg::OnOnLine() {
    if (m_terminal->m_bOnLine || m_terminal->IsLineLost())
        m_terminal->GoOffLine(true);
    else
        ApplyLineSettings();
    RefreshControls();
}

void CTerminalDlg::OnSlowTransmission() {
    g_slowTransmission.store(m_chkSlowTransmission->isChecked() ? 1 : 0);
    RefreshControls();
}
