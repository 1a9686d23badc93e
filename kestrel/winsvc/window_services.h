// SPDX-License-Identifier: MIT
// Window handles, posted messages and the purge: what the terminal's logic knows as HWND,
// PostMessage, IsWindow and PeekMessage(PM_REMOVE), over Qt.
//
// Each window has a queue of its own. Posting appends to it from any thread and wakes the window
// through one Qt event only when the queue goes from empty to non-empty; the window then takes
// its messages in a loop (DispatchWindowMessages), and waits briefly for a next one only when
// the window has said that one is due within microseconds, before it hands control back to Qt.
// A receive chain's read of bytes already waiting thus costs a queue hand-off, not a trip
// through Qt's event loop, and a chain waiting for the line costs no spinning.
#pragma once

#include <QEvent>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

class QObject;

using HWND = uint32_t;

inline constexpr uint32_t WM_CHAR = 0x0102;
inline constexpr uint32_t WM_USER = 0x0400;
// lParam: the number of received bytes it carries (0 or 1 for a read of one byte); wParam: the
// first of them in its low 8 bits, and where the rest wait (see connection.cpp).
inline constexpr uint32_t WM_SERIAL_RECEIVE = WM_USER + 0x100;

struct WindowMessage {
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

// The Qt event that wakes a window whose queue has become non-empty. It carries nothing: the
// messages wait in the window's queue.
QEvent::Type WindowWakeEventType();

// A new handle for target, never 0 and not reused while the process runs (UI thread). At most
// 1024 windows live at once.
HWND CreateWindowHandle(QObject* target);
// From here on the handle is dead: IsWindow is false, posting fails, queued messages are
// dropped. Returns once no other thread is inside a post to it (UI thread).
void DestroyWindowHandle(HWND hWnd);

// Any thread.
bool IsWindow(HWND hWnd);
// False, posting nothing, when the window is gone.
bool PostToWindow(HWND hWnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Removes every queued message of that type; returns how many (UI thread).
size_t PurgeMessages(HWND hWnd, uint32_t message);
// Queued messages of that type, and all queued messages in order (UI thread; snapshots).
size_t PendingMessageCount(HWND hWnd, uint32_t message);
std::vector<WindowMessage> PendingMessages(HWND hWnd);

// How long the dispatch loop waits at most for a message that its window expects within
// microseconds, and how long it keeps Qt waiting.
inline constexpr std::chrono::microseconds kDispatchSpin{50};
inline constexpr std::chrono::microseconds kDispatchBudget{4000};

// The window (UI thread) has just asked for something whose answer is posted within
// microseconds, such as a read of bytes that are already waiting: when its queue is next found
// empty, the dispatch loop waits for that message, briefly, instead of going idle, which would
// cost a trip through Qt's event loop for it. Without this the loop never waits: a thread that
// has nothing to do sleeps.
void ExpectWindowMessage(HWND hWnd);

// Takes the next message. When the queue is empty and a message is expected, waits for it for
// at most `spin`; if none comes, the window counts as idle again (the next post wakes it) and
// the result is false.
bool TakeWindowMessage(HWND hWnd, WindowMessage& msg, std::chrono::microseconds spin);
// Leaves a dispatch early: wakes the window again later when messages are still queued.
void YieldWindowMessages(HWND hWnd);

// Handles the queued messages of a woken window, in order, on the UI thread. Returns when the
// queue is empty (and no message is expected), or after kDispatchBudget so that painting and
// input keep their turn.
template <class Handler>
void DispatchWindowMessages(HWND hWnd, Handler&& handle) {
    const auto end = std::chrono::steady_clock::now() + kDispatchBudget;
    WindowMessage msg;
    // The clock every 16 messages: a message of a receive chain takes well under a
    // microsecond, and a look at the clock can cost a good part of one.
    for (unsigned n = 1; TakeWindowMessage(hWnd, msg, kDispatchSpin); ++n) {
        handle(msg);
        if ((n & 15) == 0 && std::chrono::steady_clock::now() >= end) {
            YieldWindowMessages(hWnd);
            return;
        }
    }
}
