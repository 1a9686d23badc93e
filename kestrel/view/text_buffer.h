// SPDX-License-Identifier: MIT
// The pane's text: bytes (one position each) with a colour index per byte, the soft-wrapped
// visual rows computed arithmetically for a monospace grid, and the bounded history. No
// widgets here: the pane only paints what this computes.
//
// Every operation the renderer uses per byte costs O(1) amortised near the end of the text,
// also on one endless logical line: appends extend the layout from the end's own state, and a
// replacement near the end re-lays out only from the visual row it starts in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Starts of the visual rows, about two bytes a row: rows go in blocks of 32, each block with
// its first start in full and 16-bit offsets from it. A row holds at most kMaxColumns cells
// and a line feed, so 31 rows never reach 65536 positions.
//
// Asked about on every byte, so a row is found with shifts and masks alone: blocks are held in
// segments of a fixed 4096 rows, allocated as the rows come and freed as they are dropped, which
// also keeps the table at the size of its rows (a history of line feeds alone has 32 million).
class RowTable {
public:
    using Pos = int64_t;
    static constexpr int kMaxColumns = 2000;

    Pos Size() const { return static_cast<Pos>(m_size); }
    Pos Start(Pos row) const {
        const size_t at = m_head + static_cast<size_t>(row);
        const Segment& s = *m_segments[at >> kSegmentBits];
        const size_t i = at & (kSegment - 1);
        return s.bases[i >> kBlockBits] + s.offsets[i];
    }

    void PushBack(Pos start) {
        const size_t at = m_head + m_size;
        if ((at >> kSegmentBits) == m_segments.size())
            m_segments.push_back(std::make_unique<Segment>());
        Segment& s = *m_segments[at >> kSegmentBits];
        const size_t i = at & (kSegment - 1);
        if ((i & (kBlock - 1)) == 0)
            s.bases[i >> kBlockBits] = start;
        s.offsets[i] = static_cast<uint16_t>(start - s.bases[i >> kBlockBits]);
        ++m_size;
    }
    void PopFront() {
        --m_size;
        if (++m_head == kSegment) {
            m_segments.erase(m_segments.begin());
            m_head = 0;
        }
    }
    // Keeps the first count rows.
    void Truncate(Pos count) {
        m_size = static_cast<size_t>(count);
        m_segments.resize((m_head + m_size + kSegment - 1) >> kSegmentBits);
    }
    void Clear() {
        m_segments.clear();
        m_head = 0;
        m_size = 0;
    }
    // The last row starting at or before pos (pos not before the first row).
    Pos Find(Pos pos) const {
        Pos low = 0, high = Size() - 1;
        while (low < high) {
            const Pos mid = low + (high - low + 1) / 2;
            if (Start(mid) <= pos)
                low = mid;
            else
                high = mid - 1;
        }
        return low;
    }
    size_t MemoryUse() const {
        return m_segments.size() * sizeof(Segment) +
               m_segments.capacity() * sizeof(std::unique_ptr<Segment>);
    }

private:
    static constexpr int kBlockBits = 5;
    static constexpr size_t kBlock = size_t(1) << kBlockBits;
    static constexpr int kSegmentBits = 12;
    static constexpr size_t kSegment = size_t(1) << kSegmentBits;
    struct Segment {
        Pos bases[kSegment / kBlock];
        uint16_t offsets[kSegment];
    };
    std::vector<std::unique_ptr<Segment>> m_segments;
    size_t m_head = 0;  // rows of the first segment already dropped
    size_t m_size = 0;
};

class TextBuffer {
public:
    using Pos = int64_t;

    static constexpr int kTabWidth = 8;

    explicit TextBuffer(Pos historyLimit);
    ~TextBuffer();
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    // Positions count from the first byte ever written; Start() is the first one kept. When the
    // text becomes empty, positions start again from 0.
    Pos Start() const { return m_start; }
    Pos End() const { return m_end; }
    Pos Clamp(Pos pos) const { return pos < m_start ? m_start : (pos > m_end ? m_end : pos); }

    uint8_t ByteAt(Pos pos) const { return ChunkOf(pos).bytes[Offset(pos)]; }
    uint8_t ColorAt(Pos pos) const { return ChunkOf(pos).colors[Offset(pos)]; }
    std::string Text(Pos from, Pos to) const;

    // The bytes take the place of [from, to) (clamped to the kept text), in colour 0.
    void Replace(Pos from, Pos to, std::string_view bytes);
    void SetColor(Pos from, Pos to, uint8_t color) {
        from = Clamp(from);
        to = Clamp(to);
        if (from >= to)
            return;
        // A cell's colour, within one chunk.
        if (to - from <= 16 && (from >> kChunkBits) == ((to - 1) >> kChunkBits)) {
            uint8_t* colors = ChunkOf(from).colors + Offset(from);
            for (Pos i = 0; i < to - from; ++i)
                colors[i] = color;
            return;
        }
        SetColorSpans(from, to, color);
    }

    // Start of the last logical line: just after the last line feed, or Start().
    Pos LastLineStart() const { return m_lastLineStart; }

    // Past the limit, the oldest whole lines are dropped (on one endless line, whole visual
    // rows), leaving some room so that dropping stays rare.
    void SetHistoryLimit(Pos limit);
    Pos HistoryLimit() const { return m_limit; }

    // Visual rows: a row holds at most Columns() cells (up to RowTable::kMaxColumns); TAB advances
    // to the next multiple of kTabWidth within the row; a line feed ends its row and takes no cell.
    void SetColumns(int columns);
    int Columns() const { return m_columns; }
    Pos RowCount() const { return m_rows.Size(); }
    Pos RowStart(Pos row) const { return m_rows.Start(row); }
    Pos RowEnd(Pos row) const { return row + 1 < RowCount() ? RowStart(row + 1) : m_end; }
    // Both answered here for the last row, where the renderer asks on every byte.
    Pos RowOf(Pos pos) const {
        pos = Clamp(pos);
        return pos >= m_lastRowStart ? RowCount() - 1 : RowBefore(pos);
    }
    int ColumnOf(Pos pos) const {
        pos = Clamp(pos);
        // With no tab after it, counted back from the end's own column.
        if (pos >= m_lastRowStart && pos > m_lastSpecial)
            return m_endColumn - static_cast<int>(m_end - pos);
        return ColumnAnywhere(pos);
    }
    // The position whose left edge is nearest to the column (fractional), within the row and
    // before the row's line feed.
    Pos PosNearColumn(Pos row, double column) const;
    // Cell width of the byte at a column of its row.
    int CellWidth(uint8_t byte, int column) const;

    // Rows dropped from the front since construction, so that a row number held elsewhere can
    // follow the text.
    Pos RowsDropped() const { return m_rowsDropped; }

    // Calls f(const uint8_t* bytes, const uint8_t* colors, size_t count) over [from, to) in
    // contiguous pieces.
    template <class F>
    void ForEachSpan(Pos from, Pos to, F&& f) const {
        from = Clamp(from);
        to = Clamp(to);
        while (from < to) {
            const Chunk& c = ChunkOf(from);
            const size_t off = Offset(from);
            const size_t n = static_cast<size_t>(std::min<Pos>(to - from, Pos(kChunkSize - off)));
            f(c.bytes + off, c.colors + off, n);
            from += static_cast<Pos>(n);
        }
    }

    // Bytes held by the text and its layout.
    size_t MemoryUse() const;
    // Test aid: whether the incremental layout equals one computed afresh.
    bool LayoutIsConsistent() const;

private:
    static constexpr int kChunkBits = 16;
    static constexpr size_t kChunkSize = size_t(1) << kChunkBits;
    struct Chunk {
        uint8_t bytes[kChunkSize];
        uint8_t colors[kChunkSize];
    };

    const Chunk& ChunkOf(Pos pos) const {
        return *m_chunks[static_cast<size_t>((pos >> kChunkBits) - m_firstChunk)];
    }
    Chunk& ChunkOf(Pos pos) {
        return *m_chunks[static_cast<size_t>((pos >> kChunkBits) - m_firstChunk)];
    }
    static size_t Offset(Pos pos) { return static_cast<size_t>(pos) & (kChunkSize - 1); }

    void Append(const uint8_t* bytes, const uint8_t* colors, size_t count);
    void SetColorSpans(Pos from, Pos to, uint8_t color);
    Pos RowBefore(Pos pos) const;  // a row before the last
    int ColumnAnywhere(Pos pos) const;
    void LayOut(Pos from, int column);
    void PushRow(Pos start);
    void Reset();
    void DropHistory() {
        if (m_end - m_start > m_limit)
            DropOldLines();
    }
    void DropOldLines();
    Pos FindByte(uint8_t byte, Pos from, Pos to) const;
    Pos FindByteBackwards(uint8_t byte, Pos from, Pos to) const;
    bool HasLayoutBytes(Pos from, Pos to) const;

    Pos m_limit;
    Pos m_start = 0;
    Pos m_end = 0;
    Pos m_lastLineStart = 0;

    std::vector<std::unique_ptr<Chunk>> m_chunks;  // chunk i holds [i << kChunkBits, ...)
    Pos m_firstChunk = 0;

    int m_columns = 80;
    int m_endColumn = 0;  // column after the last cell of the last row
    RowTable m_rows;
    Pos m_lastRowStart = 0;
    Pos m_lastSpecial = -1;  // no tab and no line feed after it
    Pos m_rowsDropped = 0;

    // ColumnOf walks from the last answer when asked again about the same row.
    mutable struct {
        uint64_t generation = ~uint64_t(0);
        Pos row = 0, pos = 0;
        int column = 0;
    } m_columnMemo;
    uint64_t m_layoutGeneration = 0;
    mutable Pos m_rowMemo = 0;

    std::string m_tailBytes, m_tailColors;  // reused: a replacement moves the tail through here
};
