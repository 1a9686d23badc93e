// SPDX-License-Identifier: MIT
// When the pane paints. Frames follow each other so that what changes just after one paint is on
// screen within a frame: the next comes a frame after the last one started, less what that one
// took and a millisecond for its event to come round (never sooner than half a frame). A change
// asks for one frame, which comes at once when one is due and else by a timer; the scroll bar
// follows at most every kBarMs while text streams in, and once more when it pauses. The pacer
// owns the clock and both timers; the pane says what posting a frame and setting the bar are.
#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <cstdint>
#include <functional>

class PaintPacer {
public:
    // The scroll bar's own painting costs about as much as a frame of text, and the style fills
    // part of it on a pool of threads that each repaint wakes.
    static constexpr int64_t kBarMs = 250;

    PaintPacer(QObject* context, int64_t frameMs, std::function<void()> postFrame,
               std::function<void()> syncBar);

    // The precise clock: the coarse one moves in steps of up to 4 ms, which held frames back by
    // as much. A clock given here (tests stop it to count paints exactly) stands in for it.
    int64_t Now() const { return clock_ ? clock_() : elapsed_.elapsed(); }
    void SetClock(std::function<int64_t()> clock);

    int64_t FrameInterval() const;
    bool FrameDue() const { return Now() - lastPaintMs_ >= FrameInterval(); }

    // Something changed that the next frame shows.
    void MarkDirty() { dirty_ = true; }
    bool Dirty() const { return dirty_; }
    // One frame for the changes: posted now when one is due, else when the timer says; asked
    // again, nothing until that frame is painted.
    void ScheduleFrame() {
        if (!scheduled_)
            StartFrame();
    }
    // A frame posted out of turn (repaint now) takes the timer's place.
    void CancelTimer() { frameTimer_.stop(); }
    // A frame turned out to have nothing to draw: what shows is up to date, and only the scroll
    // bar follows, within its interval.
    void NothingToDraw();

    void PaintStarts();
    void PaintEnds(int64_t costNs);
    int64_t PaintCount() const { return paintCount_; }

    // The scroll bar now when its interval has passed, else once it has.
    void SyncBarSoon();
    // The bar was set: its interval starts again.
    void BarSynced();

private:
    void StartFrame();

    int64_t frameMs_;
    std::function<void()> postFrame_;
    std::function<void()> syncBar_;
    QElapsedTimer elapsed_;
    std::function<int64_t()> clock_;
    QTimer frameTimer_;
    QTimer barTimer_;
    int64_t lastPaintMs_ = INT64_MIN / 4;
    int64_t lastPaintCostMs_ = 0;
    int64_t lastBarMs_ = INT64_MIN / 4;
    int64_t paintCount_ = 0;
    bool dirty_ = true;
    bool scheduled_ = false;
};
