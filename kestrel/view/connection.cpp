// Temporary bodies until the connection lands.
#include <QEvent>
#include <QKeyEvent>

#include "terminal_view.h"

std::atomic<uint32_t> g_commErrors{0};
std::atomic<int> g_slowTransmission{0};

void CTerminalView::GoOnLineWithSettings(int32_t, uint32_t, int32_t, int32_t, int32_t, int32_t) {}
void CTerminalView::GoOnLine(int32_t, const DCB*) {}
bool CTerminalView::GoOffLine(bool) { return m_bOnLine; }
uint8_t CTerminalView::GetFlowControl() const { return 0; }
void CTerminalView::SendByte(int) {}
void CTerminalView::SnapshotSettings() {}
bool CTerminalView::SettingsChanged() const { return false; }
void CTerminalView::OnChar(unsigned, unsigned, unsigned) {}
void CTerminalView::OnKeyDown(unsigned, unsigned, unsigned) {}
intptr_t CTerminalView::OnSerialReceive(uintptr_t, intptr_t) { return 0; }
int32_t CTerminalView::OnReadComplete(uint32_t) { return 0; }
bool CTerminalView::event(QEvent* e) { return TextPane::event(e); }
void CTerminalView::keyPressEvent(QKeyEvent*) {}
