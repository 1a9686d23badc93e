// The lengths of the cells written on the current line, newest first: index 0 is the cell
// written last. The view's CDWordArray, bounded so that an endless line cannot grow it without
// limit: past kMaxCells the oldest entries are forgotten (a backspace can then go back no
// further than the kept cells, as it can go back no further than a line's first cell).
//
// Entries are kept as running sums in a ring, so the sum of the k newest lengths, which every
// byte asks for, costs the same however far a backspace storm has gone back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CellLengths {
public:
    static constexpr size_t kMaxCells = 1u << 20;

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    // Keeps the ring's storage: a line feed empties the array on every line.
    void clear() {
        m_size = 0;
        m_first = 0;
        m_before = 0;
    }

    // InsertAt(0, length): the newest cell.
    void InsertNewest(uint32_t length) {
        if (m_size == m_sums.size()) {
            if (m_size < kMaxCells) {
                Grow();
            } else {
                m_before = SumAt(m_first);
                ++m_first;
                --m_size;
            }
        }
        const uint64_t total = (m_size == 0 ? m_before : SumAt(m_first + m_size - 1)) + length;
        m_sums[(m_first + m_size) & (m_sums.size() - 1)] = total;
        ++m_size;
    }

    uint32_t operator[](size_t newestFirst) const {
        const size_t at = m_first + m_size - 1 - newestFirst;
        const uint64_t before = at == m_first ? m_before : SumAt(at - 1);
        return static_cast<uint32_t>(SumAt(at) - before);
    }

    // Sum of the k newest lengths (k no more than size()).
    uint64_t SumNewest(size_t k) const {
        if (k == 0)
            return 0;
        const size_t newest = m_first + m_size - 1;
        const uint64_t before = k == m_size ? m_before : SumAt(newest - k);
        return SumAt(newest) - before;
    }

private:
    uint64_t SumAt(size_t absolute) const { return m_sums[absolute & (m_sums.size() - 1)]; }

    void Grow() {
        std::vector<uint64_t> bigger(m_sums.empty() ? 64 : m_sums.size() * 2);
        for (size_t i = 0; i < m_size; ++i)
            bigger[i] = SumAt(m_first + i);
        m_sums.swap(bigger);
        m_first = 0;
    }

    // Running sums of the lengths, oldest first; a power-of-two ring indexed by insertion count.
    std::vector<uint64_t> m_sums;
    size_t m_first = 0;  // insertion index of the oldest kept entry
    size_t m_size = 0;
    uint64_t m_before = 0;  // running sum just before the oldest kept entry
};
