// SPDX-License-Identifier: MIT
// The lengths of the cells on the current line, by position: a new cell at the caret replaces
// the one whole cell there, so the recorded lengths always match the text, also on a line that
// mixes lengths (codes among characters, a base or mode change within the line). Indexes count
// from the line's end: [0] is the last cell on the line.
//
// Bounded so that an endless line cannot grow it without limit: past kMaxCells the oldest cells
// are forgotten (a backspace can then go back no further than the kept cells, as it can go back
// no further than a line's first cell).
//
// Appended lengths are kept as running sums, so the sum of the last k lengths, which every byte
// asks for, costs two look-ups. A replacement by a cell of another length goes into a Fenwick
// tree of differences, made only when a line first needs one: then both cost O(log n), however
// far a backspace storm has gone back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

class CellLengths {
public:
    static constexpr size_t kMaxCells = 1u << 20;

    size_t size() const { return m_end - m_first; }
    bool empty() const { return m_end == m_first; }

    // A line feed empties it on every line.
    void clear() {
        m_sums.resize(1);
        m_diffs.clear();
        m_first = m_end = 0;
    }

    // A cell after the last one.
    void Append(uint32_t length) {
        if (size() == kMaxCells)
            ++m_first;
        // The new place needs room in the tree of differences, when there is one.
        if (m_end == 2 * kMaxCells || (!m_diffs.empty() && m_end + 1 >= m_diffs.size()))
            Rebuild();
        m_sums.push_back(m_sums.back() + length);
        ++m_end;
    }

    uint32_t operator[](size_t fromEnd) const { return At(m_end - 1 - fromEnd); }

    // The cell `fromEnd` places before the line's end gets a new length.
    void Replace(size_t fromEnd, uint32_t length) {
        const size_t at = m_end - 1 - fromEnd;
        const int64_t delta = static_cast<int64_t>(length) - static_cast<int64_t>(At(at));
        if (delta == 0)
            return;
        if (m_diffs.empty())
            m_diffs.assign(std::clamp<size_t>(m_end + m_end / 2, 64, 2 * kMaxCells) + 1, 0);
        for (size_t i = at + 1; i < m_diffs.size(); i += i & (~i + 1))
            m_diffs[i] += static_cast<int32_t>(delta);
    }

    // Sum of the last k lengths (k no more than size()).
    uint64_t SumLast(size_t k) const {
        if (k == 0)
            return 0;
        const uint64_t appended = m_sums[m_end] - m_sums[m_end - k];
        return static_cast<uint64_t>(static_cast<int64_t>(appended) + Diffs(m_end) -
                                     Diffs(m_end - k));
    }

private:
    // Sum of the differences at places [0, n).
    int64_t Diffs(size_t n) const {
        int64_t sum = 0;
        if (!m_diffs.empty())
            for (; n > 0; n &= n - 1)
                sum += m_diffs[n];
        return sum;
    }
    uint32_t At(size_t place) const {
        return static_cast<uint32_t>(static_cast<int64_t>(m_sums[place + 1] - m_sums[place]) +
                                     Diffs(place + 1) - Diffs(place));
    }
    // The kept cells move to the front with their lengths as they now are, so no differences
    // are left; the forgotten places go.
    void Rebuild() {
        std::vector<uint32_t> kept(size());
        for (size_t i = 0; i < kept.size(); ++i)
            kept[i] = At(m_first + i);
        m_sums.assign(1, 0);
        m_diffs.clear();
        for (uint32_t length : kept)
            m_sums.push_back(m_sums.back() + length);
        m_first = 0;
        m_end = kept.size();
    }

    // m_sums[p]: the appended lengths of places [0, p) summed (a cell's place is its
    // append count since the last rebuild). m_diffs: 1-based Fenwick tree of each place's
    // length minus its appended length, empty while the line has none.
    std::vector<uint32_t> m_sums = std::vector<uint32_t>(1, 0);
    std::vector<int32_t> m_diffs;
    size_t m_first = 0;  // place of the oldest kept cell
    size_t m_end = 0;    // place after the last cell
};
