// The lengths of the cells written on the current line, newest first: index 0 is the cell
// written last. The view's CDWordArray, bounded so that an endless line cannot grow it without
// limit: past kMaxCells the oldest entries are forgotten (a backspace can then go back no
// further than the kept cells, as it can go back no further than a line's first cell).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

class CellLengths {
public:
    static constexpr size_t kMaxCells = 1u << 20;

    size_t size() const { return m_lengths.size(); }
    bool empty() const { return m_lengths.empty(); }
    void clear() { m_lengths.clear(); }

    // InsertAt(0, length): the newest cell.
    void InsertNewest(uint32_t length) {
        m_lengths.push_front(length);
        if (m_lengths.size() > kMaxCells) m_lengths.pop_back();
    }

    uint32_t operator[](size_t newestFirst) const { return m_lengths[newestFirst]; }

    // Sum of the k newest lengths (k no more than size()).
    uint64_t SumNewest(size_t k) const {
        uint64_t sum = 0;
        for (size_t i = 0; i < k; ++i) sum += m_lengths[i];
        return sum;
    }

private:
    std::deque<uint32_t> m_lengths;
};
