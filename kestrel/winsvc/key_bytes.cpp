// SPDX-License-Identifier: MIT
#include "key_bytes.h"

std::string KeyToBytes(int key, Qt::KeyboardModifiers modifiers, const QString& text) {
    if (modifiers & Qt::AltModifier)
        return {};
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return std::string(1, '\r');
        case Qt::Key_Backspace:
            return std::string(1, '\b');
        case Qt::Key_Escape:
            return std::string(1, '\x1b');
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            // Ctrl+Tab leaves the pane, as in other desktop text views; Tab and Ctrl+I send 9.
            if (modifiers & Qt::ControlModifier)
                return {};
            return std::string(1, '\t');
        case Qt::Key_Delete:
            // Delete is an editing key, not a character (X11 still reports DEL as its text).
            return {};
        default:
            break;
    }
    if ((modifiers & Qt::ControlModifier) && key >= Qt::Key_A && key <= Qt::Key_Z)
        return std::string(1, static_cast<char>(key - Qt::Key_A + 1));
    const QByteArray utf8 = text.toUtf8();
    return std::string(utf8.constData(), static_cast<size_t>(utf8.size()));
}
