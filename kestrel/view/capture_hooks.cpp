// SPDX-License-Identifier: MIT
// Where the view meets a capture: the received bytes of each message and the line errors seen
// on the way, in the order the chain met them, and every byte the line writer got onto the line.
#include "capture_writer.h"
#include "line_errors.h"
#include "line_writer.h"
#include "terminal_view.h"

void CTerminalView::SetCapture(CaptureWriter* pCapture) {
    if (m_nSentObserver >= 0) {
        // Once removed, the writer's thread no longer reaches the capture that is ending.
        m_writer->RemoveObserver(m_nSentObserver);
        m_nSentObserver = -1;
    }
    // Errors seen before the capture began are not its own.
    if (pCapture) {
        g_lineErrorsSeen.store(0, std::memory_order_relaxed);
        m_nSentObserver =
            m_writer->AddObserver([pCapture](uint8_t byte) { pCapture->Sent(&byte, 1); });
    }
    m_pCapture = pCapture;
}

void CTerminalView::CaptureReceived(const uint8_t* bytes, size_t count) {
    // The read that brought these bytes noted its errors first.
    if (g_lineErrorsSeen.load(std::memory_order_relaxed) != 0)
        m_pCapture->LineErrors(g_lineErrorsSeen.exchange(0, std::memory_order_relaxed));
    m_pCapture->Received(bytes, count);
}
