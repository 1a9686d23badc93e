// SPDX-License-Identifier: MIT
// The connection: going on and off line, the receive chain, typed bytes, and the snapshot.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "dcb_bytes.h"
#include "dcb_compose.h"
#include "dialog_services.h"
#include "line_errors.h"
#include "line_writer.h"
#include "paste_thread.h"
#include "terminal_view.h"
#include "window_services.h"

std::atomic<uint32_t> g_commErrors{0};
std::atomic<int> g_slowTransmission{0};

namespace {
constexpr uint32_t kQueueSize = 10000;
constexpr uint32_t kReadTimeout = 100;
// The most bytes one read asks for: rendering them takes well under a millisecond, so input
// events and paints still come between the chain's messages during a flood.
constexpr uint32_t kReadBound = CTerminalView::kReadBound;

// A WM_SERIAL_RECEIVE message: lParam counts the bytes the read brought; wParam holds the first
// in its low 8 bits, the burst slot of the rest in the next 8 (when there are more than one),
// and from bit 16 on the bytes found still waiting when the read completed (at most the bound),
// which is what the next read asks for.
constexpr unsigned kSlotShift = 8;
constexpr unsigned kWaitingShift = 16;

// The bytes of reads that brought more than one, copied in the callback (the input buffer
// belongs to ttyline, and only the callback may read it) and rendered by the message's
// handler. Each chain has one message on its way at a time, and a slot is used again only
// kBurstSlots reads later, by then long handled: the next read of a chain is asked for only
// after its last message was handled. One port per process means one chain, or a few while a
// view that went off line still hands its last message over.
constexpr uint32_t kBurstSlots = 8;
struct Burst {
    uint8_t bytes[kReadBound];
};
std::array<Burst, kBurstSlots> g_bursts;
std::atomic<uint32_t> g_nextBurst{0};
}  // namespace

void CTerminalView::GoOnLineWithSettings(int32_t nPort, uint32_t dwBaudRate, int32_t nFlowControl,
                                         int32_t nParity, int32_t nByteSize, int32_t nStopBits) {
    const DCB dcb = ComposeDcb(dwBaudRate, nFlowControl, nParity, nByteSize, nStopBits);
    GoOnLine(nPort, &dcb);
}

void CTerminalView::GoOnLine(int32_t nPort, const DCB* lpDCB) {
    m_nPortNumber = static_cast<uint8_t>(nPort);
    if (lpDCB)
        std::memmove(&m_portDcb, lpDCB, sizeof(DCB));
    if (!m_bFontSet) {
        SetFaceName(QStringLiteral("Courier"));
        m_bFontSet = true;
    }
    EndLineWait();
    // Bytes still queued for the line wait for the new one; a paste goes on into it.
    m_writer->Hold();
    CloseLine(true);
    // The old reader has ended, so no message of the old chain can arrive after this.
    PurgeMessages(m_hWnd, WM_SERIAL_RECEIVE);
    m_nBytesReceived = m_nBytesSent = 0;
    m_bOnLine = IO_OnlineDCB(nPort, &m_portDcb, kQueueSize, kQueueSize) != 0;
    const int err = errno;
    m_nOpenError = m_bOnLine ? 0 : err;
    g_lineExpected.store(m_bOnLine);
    AfterOpen(err);
    m_writer->Release(m_bOnLine);
    // Also when the open failed: the message then finds the view off line and the chain ends.
    PostToWindow(m_hWnd, WM_SERIAL_RECEIVE, 0, 0);
}

bool CTerminalView::GoOffLine(bool bWait) {
    EndLineWait();
    // A running paste keeps the line on when not waiting (the exit steps go on later). When
    // waiting, the paste is not waited for: it waits for the line writer, and the window must
    // not wait for a line that is held back. Its bytes from here on find the view off line.
    if (!bWait && m_hPasteThread && m_hPasteThread->IsRunning())
        return m_bOnLine;
    m_writer->Hold();
    CloseLine(bWait);
    m_writer->Release(m_bOnLine);
    return m_bOnLine;
}

void CTerminalView::CloseLine(bool bWait) {
    g_lineExpected.store(false);
    m_nOpenError = 0;
    m_bOnLine = IO_Offline(bWait ? 1 : 0) == 0;
    g_lineExpected.store(m_bOnLine);
}

uint8_t CTerminalView::GetFlowControl() const {
    const uint32_t flags = DcbFlags(m_portDcb);
    if (flags & kDcbDtrHandshakeBit)
        return IO_FLOW_HARDWARE;
    if (flags & kDcbOutXBit)
        return IO_FLOW_SOFTWARE;
    return IO_FLOW_NONE;
}

intptr_t CTerminalView::OnSerialReceive(uintptr_t wParam, intptr_t lParam) {
    // Every byte the read brought, one after the other, exactly as one message a byte would.
    if (lParam > 0)
        m_nBytesReceived += static_cast<uint64_t>(lParam);
    const auto first = static_cast<uint8_t>(wParam);
    const uint8_t* bytes = lParam > 1 ? g_bursts[(wParam >> kSlotShift) & 0xFF].bytes : &first;
    // The capture takes the burst whole, and the line errors its read noted, before it shows.
    if (m_pCapture)
        CaptureReceived(bytes, static_cast<size_t>(std::max<intptr_t>(lParam, 0)));
    for (intptr_t i = 0; i < lParam; ++i)
        RenderByte(bytes[i]);
    if (m_bOnLine) {
        // All the bytes that wait, at most the bound; with none waiting, one byte within the
        // time-out. Bytes that wait are there at once, and so is the answer.
        const auto waiting = static_cast<uint32_t>(wParam >> kWaitingShift);
        const int32_t count =
            waiting == 0 ? 1 : static_cast<int32_t>(std::min(waiting, kReadBound));
        IO_Read(count, kReadTimeout, 0, &CTerminalView::OnReadComplete, m_hWnd);
        if (waiting != 0)
            ExpectWindowMessage(m_hWnd);
    }
    if (m_onChainMessage)
        m_onChainMessage();
    return 0;
}

int32_t CTerminalView::OnReadComplete(uint32_t dwUser) {
    // ttyline's reader thread: only the handle, the input buffer, the burst slots and the latch
    // are touched here.
    if (!IsWindow(dwUser))
        return 0;
    COMSTAT stat;
    PollLineErrors(&stat);
    const auto length = static_cast<uint32_t>(std::max(IO_GetInputLength(), 0));
    PostReceivedBytes(dwUser, IO_GetInputBuffer(), length, stat.cbInQue);
    return 0;
}

bool CTerminalView::PostReceivedBytes(uint32_t hWnd, const uint8_t* data, uint32_t count,
                                      uint32_t waiting) {
    count = std::min(count, kReadBound);
    uintptr_t wParam = uintptr_t{std::min(waiting, kReadBound)} << kWaitingShift;
    if (count != 0)
        wParam |= data[0];
    if (count > 1) {
        const uint32_t slot = g_nextBurst.fetch_add(1, std::memory_order_relaxed) % kBurstSlots;
        std::memcpy(g_bursts[slot].bytes, data, count);
        wParam |= uintptr_t{slot} << kSlotShift;
    }
    return PostToWindow(hWnd, WM_SERIAL_RECEIVE, wParam, static_cast<intptr_t>(count));
}

void CTerminalView::OnChar(unsigned nChar, unsigned, unsigned nFlags) {
    // A pasted byte comes with its room in the writer's queue reserved.
    const bool reserved = nFlags == kReservedChar;
    if (!m_bOnLine) {
        if (reserved) {
            m_writer->Unreserve();
            // A paste that was going out when the device went: its bytes are lost, and told.
            if (IsLineLost())
                RecordNotSent(NotSent::Gone);
        }
        RefuseLostByte();
        return;
    }
    const auto byte = static_cast<uint8_t>(nChar);
    if (reserved) {
        m_writer->Commit(byte);
    } else if (!m_writer->Put(byte)) {
        // The line has taken nothing for a while and the queue is full: the key is refused.
        MessageBeep(MB_OK);
        return;
    }
    COMSTAT stat;
    PollLineErrors(&stat);
    if (m_bLocalEcho)
        RenderByte(static_cast<int>(nChar));
}

void CTerminalView::SendByte(int nChar) {
    OnChar(static_cast<unsigned>(nChar) & 0xFFu, 0, 0);
}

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
           m_bSavedSlowTransmission != (g_slowTransmission.load(std::memory_order_relaxed) != 0) ||
           DcbBytes(m_portDcb) != DcbBytes(m_savedPortDcb);
}
