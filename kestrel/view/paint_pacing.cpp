// SPDX-License-Identifier: MIT
#include "paint_pacing.h"

#include <algorithm>
#include <utility>

// Turns requests for frames and bar updates into immediate callbacks or single-shot timers, all
// measured on one clock. StartFrame sets scheduled_, which blocks further requests until
// PaintStarts or NothingToDraw clears it. The cost given to PaintEnds shortens the next interval.
PaintPacer::PaintPacer(QObject* context, int64_t frameMs, std::function<void()> postFrame,
                       std::function<void()> syncBar)
    : frameMs_(frameMs), postFrame_(std::move(postFrame)), syncBar_(std::move(syncBar)) {
    elapsed_.start();
    frameTimer_.setSingleShot(true);
    frameTimer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&frameTimer_, &QTimer::timeout, context, [this] { postFrame_(); });
    barTimer_.setSingleShot(true);
    QObject::connect(&barTimer_, &QTimer::timeout, context, [this] { syncBar_(); });
}

void PaintPacer::SetClock(std::function<int64_t()> clock) {
    clock_ = std::move(clock);
    // Far enough back that a frame is due at once, without overflowing the subtraction from Now().
    lastPaintMs_ = INT64_MIN / 4;
    lastBarMs_ = INT64_MIN / 4;
}

int64_t PaintPacer::FrameInterval() const {
    // With 16 ms frames, a 3 ms paint gives 12; a 10 ms paint gives 5, raised to 8.
    return std::clamp<int64_t>(frameMs_ - lastPaintCostMs_ - 1, frameMs_ / 2, frameMs_);
}

void PaintPacer::StartFrame() {
    // Set before posting, so that a callback painting at once can clear it.
    scheduled_ = true;
    const int64_t elapsed = Now() - lastPaintMs_;
    const int64_t interval = FrameInterval();
    if (elapsed >= interval) {
        postFrame_();
    } else {
        frameTimer_.start(static_cast<int>(interval - elapsed));
    }
}

void PaintPacer::NothingToDraw() {
    if (!barTimer_.isActive())
        barTimer_.start(static_cast<int>(kBarMs));
    scheduled_ = false;
    dirty_ = false;
}

void PaintPacer::PaintStarts() {
    ++paintCount_;
    lastPaintMs_ = Now();
    dirty_ = false;
    scheduled_ = false;
}

void PaintPacer::PaintEnds(int64_t costNs) {
    // 2.1 ms counts as 3.
    lastPaintCostMs_ = (costNs + 999999) / 1000000;  // whole milliseconds, up
}

void PaintPacer::SyncBarSoon() {
    const int64_t since = Now() - lastBarMs_;
    if (since >= kBarMs) {
        syncBar_();
    } else if (!barTimer_.isActive()) {
        barTimer_.start(static_cast<int>(kBarMs - since));
    }
}

void PaintPacer::BarSynced() {
    // Until this moves, SyncBarSoon keeps finding the bar due.
    lastBarMs_ = Now();
    barTimer_.stop();
}
