// SPDX-License-Identifier: MIT
// Waiting on the UI thread in widget tests: the receive chain and the window's timers run on
// Qt's events, so a test handles them while it waits.
#pragma once

#include <QApplication>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pty_pair.h"
#include "text_pane.h"

namespace testing_support {

// Handles events until done() holds or the bound passes; done()'s last value.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return done();
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

inline void pumpFor(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// What the library wrote to the line, read on the master side while events are handled, until
// `count` bytes came or the bound passed.
inline std::vector<uint8_t> drainWhilePumping(PtyPair& pty, size_t count,
                                              std::chrono::milliseconds limit) {
    std::vector<uint8_t> got;
    pumpUntil(
        [&] {
            auto more = pty.receive(count - got.size(), std::chrono::milliseconds(2));
            got.insert(got.end(), more.begin(), more.end());
            return got.size() >= count;
        },
        limit);
    return got;
}

// All text of the pane, its selection left as it was.
inline std::string paneText(TextPane& pane) {
    TextPane::Pos start, end;
    pane.GetSel(start, end);
    pane.SetSel(0, -1);
    std::string text = pane.GetSelText();
    pane.SetSel(start, end);
    return text;
}

}  // namespace testing_support
