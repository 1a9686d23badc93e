// SPDX-License-Identifier: MIT
#include "frame_plan.h"

namespace {

// How far the rows moved since they were shown: the shift that finds the first wanted row where it
// was; 0 when it was not in view.
int64_t ShiftSinceShown(const std::vector<RowSlot>& want, const std::vector<RowSlot>& shown) {
    for (size_t i = 0; i < want.size(); ++i) {
        if (want[i].row < 0)
            continue;
        for (size_t j = 0; j < shown.size(); ++j) {
            if (shown[j].row == want[i].row)
                return static_cast<int64_t>(j) - static_cast<int64_t>(i);
        }
        return 0;
    }
    return 0;
}

// Whether slot i can keep (shift 0) or take the pixels of slot i + shift.
bool CanReuse(const std::vector<RowSlot>& want, const std::vector<RowSlot>& shown,
              int64_t dirtyFrom, int64_t i, int64_t shift) {
    const auto n = static_cast<int64_t>(want.size());
    if (static_cast<int64_t>(shown.size()) != n)
        return false;
    for (int64_t d = -1; d <= 1; ++d) {
        const int64_t at = i + d, from = at + shift;
        const bool inView = at >= 0 && at < n;
        const bool wasInView = from >= 0 && from < n;
        if (inView != wasInView)
            return false;
        if (!inView)
            continue;
        const RowSlot& was = shown[static_cast<size_t>(from)];
        const RowSlot& now = want[static_cast<size_t>(at)];
        const bool unchanged = now.row == RowSlot::kBlank || now.end <= dirtyFrom;
        if (was.row == RowSlot::kUnknown || !(was == now) || !unchanged)
            return false;
    }
    return true;
}

}  // namespace

int FramePlan::FirstDrawn() const {
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i] == SlotStep::Draw)
            return static_cast<int>(i);
    }
    return static_cast<int>(steps.size());
}

FramePlan PlanFrame(const std::vector<RowSlot>& want, const std::vector<RowSlot>& shown,
                    int64_t dirtyFrom) {
    FramePlan plan;
    plan.shift = ShiftSinceShown(want, shown);
    plan.steps.assign(want.size(), SlotStep::Draw);
    for (size_t i = 0; i < want.size(); ++i) {
        const auto at = static_cast<int64_t>(i);
        if (CanReuse(want, shown, dirtyFrom, at, 0))
            plan.steps[i] = SlotStep::Keep;
        else if (plan.shift != 0 && CanReuse(want, shown, dirtyFrom, at, plan.shift))
            plan.steps[i] = SlotStep::Move;
    }
    return plan;
}
