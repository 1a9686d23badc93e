// SPDX-License-Identifier: MIT
// The plan of a paint into the pane's retained frame: for each row slot of the viewport (the place
// of one visual row), whether its pixels stay, are moved from the slot that showed its row before
// the text scrolled, or are drawn. Built from what each slot is to show, what it shows, and the
// lowest position whose text or colour changed since; no painting here, the pane carries it out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// What a slot shows: a row by its number counted from the first row ever laid out, with its extent
// and the part of it that is selected; or nothing (below the text), or unknown pixels.
struct RowSlot {
    static constexpr int64_t kBlank = -1;
    static constexpr int64_t kUnknown = -2;
    int64_t row = kUnknown;
    int64_t start = 0, end = 0;
    int64_t selStart = 0, selEnd = 0;
    bool operator==(const RowSlot&) const = default;
};

enum class SlotStep : uint8_t { Draw, Keep, Move };

struct FramePlan {
    // Slot i now shows what slot i + shift showed; moved slots take their pixels from there.
    int64_t shift = 0;
    std::vector<SlotStep> steps;  // one per wanted slot
    // The first slot to draw, or steps.size() when none is.
    int FirstDrawn() const;
};

// A slot keeps or moves its pixels only when it and both neighbours (whose ink may reach into it)
// show what they showed, unchanged since: so a change draws its row and the rows beside it, and
// rows that scrolled into or out of a neighbour's place are drawn too. With a slot count other
// than the shown one, everything is drawn.
FramePlan PlanFrame(const std::vector<RowSlot>& want, const std::vector<RowSlot>& shown,
                    int64_t dirtyFrom);
