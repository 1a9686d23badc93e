// SPDX-License-Identifier: MIT
// The retained frame's plan, without a widget: which slots keep their pixels, which take them
// from where their row was before a scroll, and which are drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "frame_plan.h"

namespace {

constexpr int64_t kNothingChanged = std::numeric_limits<int64_t>::max();
constexpr int kSlots = 5;

// Slots showing rows first, first + 1, ... of a text of `rows` rows, each 10 positions long;
// the slots below the text show nothing.
std::vector<RowSlot> Rows(int64_t first, int64_t rows, int slots = kSlots) {
    std::vector<RowSlot> out(static_cast<size_t>(slots));
    for (int i = 0; i < slots; ++i) {
        const int64_t row = first + i;
        if (row < rows)
            out[static_cast<size_t>(i)] = RowSlot{row, row * 10, row * 10 + 10, 0, 0};
        else
            out[static_cast<size_t>(i)] = RowSlot{RowSlot::kBlank, 0, 0, 0, 0};
    }
    return out;
}

// 'K' keep, 'M' move, 'D' draw, a letter a slot.
std::string Steps(const FramePlan& plan) {
    std::string s;
    for (const SlotStep step : plan.steps)
        s += step == SlotStep::Keep ? 'K' : step == SlotStep::Move ? 'M' : 'D';
    return s;
}

struct PlanCase {
    const char* name;
    std::vector<RowSlot> want;
    std::vector<RowSlot> shown;
    int64_t dirtyFrom;
    const char* steps;
    int64_t shift;
};

std::vector<RowSlot> With(std::vector<RowSlot> slots, size_t i, RowSlot slot) {
    slots[i] = slot;
    return slots;
}

const PlanCase kCases[] = {
    {"NothingShownDrawsAll", Rows(0, 20), {}, kNothingChanged, "DDDDD", 0},
    {"OtherSlotCountDrawsAll", Rows(0, 20), Rows(0, 20, 4), kNothingChanged, "DDDDD", 0},
    {"UnchangedKeepsAll", Rows(0, 20), Rows(0, 20), kNothingChanged, "KKKKK", 0},
    // Row 2 changed: everything from it down, and row 1, into which its ink may reach.
    {"AChangeDrawsItsRowTheOneAboveAndAllBelow", Rows(0, 20), Rows(0, 20), 25, "KDDDD", 0},
    {"AChangeAtARowsStartLeavesTheRowBefore", Rows(0, 20), Rows(0, 20), 30, "KKDDD", 0},
    // The last row grows: the blank slot beside it is drawn, the one past that kept.
    {"BlankSlotsBelowTheTextStay", Rows(0, 3), Rows(0, 3), 25, "KDDDK", 0},
    // Pixels Qt repainted on its own: that slot and both neighbours.
    {"UnknownPixelsDrawTheSlotAndItsNeighbours", Rows(0, 20), With(Rows(0, 20), 2, RowSlot{}),
     kNothingChanged, "KDDDK", 0},
    {"ASelectionChangeDrawsTheRowAndItsNeighbours",
     With(Rows(0, 20), 2, RowSlot{2, 20, 30, 21, 24}), Rows(0, 20), kNothingChanged, "KDDDK", 0},
    // Up by a row: the top slot lost the ink of the row above it, the bottom two border the
    // row that came into view.
    {"ScrolledUpMovesAllButTheEdges", Rows(1, 20), Rows(0, 20), kNothingChanged, "DMMDD", 1},
    {"ScrolledAndChangedBelow", Rows(1, 20), Rows(0, 20), 45, "DMDDD", 1},
    {"ScrolledOutOfSightDrawsAll", Rows(10, 20), Rows(0, 20), kNothingChanged, "DDDDD", 0},
};

class Plan : public testing::TestWithParam<PlanCase> {};

TEST_P(Plan, StepsAndShift) {
    const PlanCase& c = GetParam();
    const FramePlan plan = PlanFrame(c.want, c.shown, c.dirtyFrom);
    EXPECT_EQ(Steps(plan), c.steps);
    EXPECT_EQ(plan.shift, c.shift);
    const std::string steps = c.steps;
    EXPECT_EQ(plan.FirstDrawn(), static_cast<int>(std::min(steps.find('D'), steps.size())));
}

INSTANTIATE_TEST_SUITE_P(Frame, Plan, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<PlanCase>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
