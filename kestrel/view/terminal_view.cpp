// SPDX-License-Identifier: MIT
#include "terminal_view.h"

#include <QEvent>
#include <QKeyEvent>

#include "dcb_compose.h"
#include "key_bytes.h"
#include "line_writer.h"
#include "paste_thread.h"
#include "reconnect.h"
#include "window_services.h"

namespace {
// How long one byte may wait for the line before it is given up and counted as not sent.
constexpr uint32_t kWriteTimeout = 10000;
}  // namespace

CTerminalView::CTerminalView(QWidget* parent)
    : TextPane(parent),
      m_portDcb(ComposeDcb(9600, IO_FLOW_NONE, 0, 8, 0)),
      m_writer(std::make_shared<CLineWriter>(kWriteTimeout)) {
    m_hWnd = CreateWindowHandle(this);
    m_writer->AddObserver(
        [this](uint8_t) { m_nBytesSent.fetch_add(1, std::memory_order_relaxed); });
    m_lineWatch = std::make_unique<CLineWatch>(m_hWnd);
    connect(m_lineWatch.get(), &CLineWatch::DeviceBack, this, &CTerminalView::ReopenLine);
    setFocusPolicy(Qt::StrongFocus);
}

CTerminalView::~CTerminalView() {
    // The handle dies first: a read still outstanding, or a paste still running, then posts
    // nothing more to a pane that is going.
    DestroyWindowHandle(m_hWnd);
    m_hPasteThread.reset();
    m_earlierPastes.clear();
}

bool CTerminalView::event(QEvent* e) {
    if (e->type() == WindowWakeEventType()) {
        DispatchWindowMessages(m_hWnd, [this](const WindowMessage& msg) {
            if (msg.message == WM_SERIAL_RECEIVE)
                OnSerialReceive(msg.wParam, msg.lParam);
            else if (msg.message == WM_CHAR)
                OnChar(static_cast<unsigned>(msg.wParam), 1, static_cast<unsigned>(msg.lParam));
            else if (msg.message == WM_SERIAL_LOST)
                OnSerialLost();
            else if (msg.message == WM_SERIAL_RETURN)
                m_lineWatch->OnReturn(msg.wParam);
        });
        return true;
    }
    switch (e->type()) {
        case QEvent::ShortcutOverride: {
            // A key that is a character belongs to the line, even where the window has a shortcut
            // for it (Ctrl+C sends 3); Alt combinations stay with the window.
            auto* key = static_cast<QKeyEvent*>(e);
            if (!KeyToBytes(key->key(), key->modifiers(), key->text()).empty()) {
                e->accept();
                return true;
            }
            return TextPane::event(e);
        }
        case QEvent::KeyPress:
            // Taken here, before the widget's own Tab focus handling.
            keyPressEvent(static_cast<QKeyEvent*>(e));
            return e->isAccepted();
        default:
            return TextPane::event(e);
    }
}

void CTerminalView::keyPressEvent(QKeyEvent* e) {
    if (e->modifiers() & Qt::AltModifier) {
        e->ignore();
        return;
    }
    const unsigned repeat = e->isAutoRepeat() ? 1u : 0u;
    OnKeyDown(static_cast<unsigned>(e->key()), repeat, 0);
    // End and Ctrl+End send nothing: they bring a pane scrolled back to the end again.
    if (e->key() == Qt::Key_End &&
        !(e->modifiers() & ~(Qt::ControlModifier | Qt::KeypadModifier))) {
        ScrollToEnd();
        e->accept();
        return;
    }
    for (char byte : KeyToBytes(e->key(), e->modifiers(), e->text()))
        OnChar(static_cast<unsigned char>(byte), 1, 0);
    e->accept();
}
