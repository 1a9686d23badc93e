// The connection: going on and off line, the receive chain, typed bytes, and the snapshot.
#include <cstring>

#include "dcb_compose.h"
#include "line_errors.h"
#include "paste_thread.h"
#include "terminal_view.h"
#include "window_services.h"

std::atomic<uint32_t> g_commErrors{0};
std::atomic<int> g_slowTransmission{0};

namespace {
constexpr uint32_t kQueueSize = 10000;
constexpr uint32_t kReadTimeout = 100;
constexpr uint32_t kWriteTimeout = 10000;
}  // namespace

void CTerminalView::GoOnLineWithSettings(int32_t nPort, uint32_t dwBaudRate, int32_t nFlowControl,
                                         int32_t nParity, int32_t nByteSize, int32_t nStopBits) {
    const DCB dcb = ComposeDcb(dwBaudRate, nFlowControl, nParity, nByteSize, nStopBits);
    GoOnLine(nPort, &dcb);
}

void CTerminalView::GoOnLine(int32_t nPort, const DCB* lpDCB) {
    m_nPortNumber = static_cast<uint8_t>(nPort);
    if (lpDCB) std::memmove(&m_portDcb, lpDCB, sizeof(DCB));
    if (!m_bFontSet) {
        SetFaceName(QStringLiteral("Courier"));
        m_bFontSet = true;
    }
    GoOffLine(true);
    // The old reader has ended, so no message of the old chain can arrive after this.
    PurgeMessages(m_hWnd, WM_SERIAL_RECEIVE);
    m_bOnLine = IO_OnlineDCB(nPort, &m_portDcb, kQueueSize, kQueueSize) != 0;
    g_lineExpected.store(m_bOnLine);
    // Also when the open failed: the message then finds the view off line and the chain ends.
    PostToWindow(m_hWnd, WM_SERIAL_RECEIVE, 0, 0);
}

bool CTerminalView::GoOffLine(bool bWait) {
    // The newest paste ends only after every earlier one, so it stands for all of them.
    if (m_hPasteThread && m_hPasteThread->IsRunning()) {
        if (!bWait) return m_bOnLine;
        // The paste threads only post, never wait for this thread: they end on their own.
        m_hPasteThread->Wait();
    }
    g_lineExpected.store(false);
    m_bOnLine = IO_Offline(bWait ? 1 : 0) == 0;
    g_lineExpected.store(m_bOnLine);
    return m_bOnLine;
}

uint8_t CTerminalView::GetFlowControl() const {
    const uint32_t flags = DcbFlags(m_portDcb);
    if (flags & (1u << 5)) return IO_FLOW_HARDWARE;
    if (flags & (1u << 8)) return IO_FLOW_SOFTWARE;
    return IO_FLOW_NONE;
}

intptr_t CTerminalView::OnSerialReceive(uintptr_t wParam, intptr_t lParam) {
    if (lParam != 0) RenderByte(static_cast<int>(wParam & 0xFF));
    if (m_bOnLine) IO_Read(1, kReadTimeout, 0, &CTerminalView::OnReadComplete, m_hWnd);
    return 0;
}

int32_t CTerminalView::OnReadComplete(uint32_t dwUser) {
    // ttyline's reader thread: only the handle, the input buffer and the latch are touched here.
    if (!IsWindow(dwUser)) return 0;
    COMSTAT stat;
    PollLineErrors(&stat);
    if (IO_GetInputLength() != 0)
        PostToWindow(dwUser, WM_SERIAL_RECEIVE, IO_GetInputBuffer()[0], 1);
    else
        PostToWindow(dwUser, WM_SERIAL_RECEIVE, 0, 0);
    return 0;
}

void CTerminalView::OnChar(unsigned nChar, unsigned, unsigned) {
    if (!m_bOnLine) return;
    const auto byte = static_cast<uint8_t>(nChar);
    IO_Writen(&byte, 1, kWriteTimeout, 0, nullptr, 0);
    COMSTAT stat;
    PollLineErrors(&stat);
    if (m_bLocalEcho) RenderByte(static_cast<int>(nChar));
}

void CTerminalView::SendByte(int nChar) { OnChar(static_cast<unsigned>(nChar) & 0xFFu, 0, 0); }

void CTerminalView::OnKeyDown(unsigned, unsigned, unsigned) {
    // Swallowed: no key moves the caret, deletes or runs an editing shortcut in the pane.
}

void CTerminalView::SnapshotSettings() {
    m_nSavedDisplayMode = m_nDisplayMode;
    m_bSavedLocalEcho = m_bLocalEcho;
    m_chSavedBase = m_chBase;
    m_nSavedPortNumber = m_nPortNumber;
    m_bSavedCanBackspace = m_bCanBackspace;
    m_savedPortDcb = m_portDcb;
    m_bSavedSlowTransmission = g_slowTransmission.load(std::memory_order_relaxed) != 0;
}

bool CTerminalView::SettingsChanged() const {
    return m_nDisplayMode != m_nSavedDisplayMode || m_bLocalEcho != m_bSavedLocalEcho ||
           m_chBase != m_chSavedBase || m_nPortNumber != m_nSavedPortNumber ||
           m_bCanBackspace != m_bSavedCanBackspace ||
           m_bSavedSlowTransmission !=
               (g_slowTransmission.load(std::memory_order_relaxed) != 0) ||
           DcbBytes(m_portDcb) != DcbBytes(m_savedPortDcb);
}
