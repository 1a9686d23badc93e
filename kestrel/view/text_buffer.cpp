// SPDX-License-Identifier: MIT
#include "text_buffer.h"

#include <cstring>
#include <vector>

namespace {

constexpr uint8_t kTab = 9;
constexpr uint8_t kLineFeed = 10;

// A cell is a few bytes, and a call into the library for each of its copies and fills costs
// more than the work: up to 16 bytes go as two overlapping words from each end, both read
// before either is written, so that a short move within one buffer is safe too.
template <class Word>
void CopyEnds(uint8_t* to, const uint8_t* from, size_t n) {
    Word head, tail;
    std::memcpy(&head, from, sizeof(Word));
    std::memcpy(&tail, from + n - sizeof(Word), sizeof(Word));
    std::memcpy(to, &head, sizeof(Word));
    std::memcpy(to + n - sizeof(Word), &tail, sizeof(Word));
}

[[gnu::always_inline]] inline void CopyBytes(uint8_t* to, const uint8_t* from, size_t n) {
    if (n > 16) {
        std::memmove(to, from, n);
    } else if (n >= 8) {
        CopyEnds<uint64_t>(to, from, n);
    } else if (n >= 4) {
        CopyEnds<uint32_t>(to, from, n);
    } else if (n > 0) {
        const uint8_t first = from[0], middle = from[n / 2], last = from[n - 1];
        to[0] = first;
        to[n / 2] = middle;
        to[n - 1] = last;
    }
}

[[gnu::always_inline]] inline void FillBytes(uint8_t* to, uint8_t value, size_t n) {
    if (n > 16) {
        std::memset(to, value, n);
        return;
    }
    const uint64_t pattern = value * 0x0101010101010101u;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&pattern);
    if (n >= 8) {
        std::memcpy(to, bytes, 8);
        std::memcpy(to + n - 8, bytes, 8);
    } else if (n >= 4) {
        std::memcpy(to, bytes, 4);
        std::memcpy(to + n - 4, bytes, 4);
    } else if (n > 0) {
        to[0] = to[n / 2] = to[n - 1] = value;
    }
}

// Whether the bytes hold a tab or a line feed, the two that are not one cell wide.
[[gnu::always_inline]] inline bool HasLayoutByte(const uint8_t* bytes, size_t n) {
    if (n > 16)
        return std::memchr(bytes, kTab, n) != nullptr ||
               std::memchr(bytes, kLineFeed, n) != nullptr;
    bool found = false;
    for (size_t i = 0; i < n; ++i)
        found |= bytes[i] == kTab || bytes[i] == kLineFeed;
    return found;
}

const uint8_t* FindIn(const uint8_t* from, const uint8_t* to, uint8_t byte) {
    const void* hit = std::memchr(from, byte, static_cast<size_t>(to - from));
    return hit ? static_cast<const uint8_t*>(hit) : to;
}

}  // namespace

TextBuffer::TextBuffer(Pos historyLimit) : m_limit(historyLimit < 1 ? 1 : historyLimit) {
    m_rows.PushBack(0);
}

TextBuffer::~TextBuffer() = default;

std::string TextBuffer::Text(Pos from, Pos to) const {
    std::string text;
    from = Clamp(from);
    to = Clamp(to);
    if (from >= to)
        return text;
    if ((from >> kChunkBits) == ((to - 1) >> kChunkBits)) {
        text.assign(reinterpret_cast<const char*>(ChunkOf(from).bytes + Offset(from)),
                    static_cast<size_t>(to - from));
        return text;
    }
    text.reserve(static_cast<size_t>(to - from));
    ForEachSpan(from, to, [&](const uint8_t* bytes, const uint8_t*, size_t n) {
        text.append(reinterpret_cast<const char*>(bytes), n);
    });
    return text;
}

void TextBuffer::Append(const uint8_t* bytes, const uint8_t* colors, size_t count) {
    while (count > 0) {
        const auto index = static_cast<size_t>((m_end >> kChunkBits) - m_firstChunk);
        if (index == m_chunks.size())
            m_chunks.emplace_back(new Chunk);
        Chunk& c = *m_chunks[index];
        const size_t off = Offset(m_end);
        const size_t n = std::min(count, kChunkSize - off);
        CopyBytes(c.bytes + off, bytes, n);
        if (colors) {
            CopyBytes(c.colors + off, colors, n);
            colors += n;
        } else {
            FillBytes(c.colors + off, 0, n);
        }
        bytes += n;
        count -= n;
        m_end += static_cast<Pos>(n);
    }
}

void TextBuffer::PushRow(Pos start) {
    m_rows.PushBack(start);
    m_lastRowStart = start;
}

int TextBuffer::CellWidth(uint8_t byte, int column) const {
    if (byte == kLineFeed)
        return 0;
    if (byte == kTab)
        return std::min((column / kTabWidth + 1) * kTabWidth, m_columns) - column;
    return 1;
}

void TextBuffer::LayOut(Pos from, int column) {
    const int cols = m_columns;
    Pos pos = from;
    while (pos < m_end) {
        const Chunk& c = ChunkOf(pos);
        const size_t off = Offset(pos);
        const size_t n = static_cast<size_t>(std::min<Pos>(m_end - pos, Pos(kChunkSize - off)));
        const uint8_t* s = c.bytes + off;
        const uint8_t* const e = s + n;
        if (n <= 16) {
            // A cell or two, as the renderer appends them: a plain loop beats the searches.
            for (; s < e; ++s, ++pos) {
                const uint8_t b = *s;
                if (b == kLineFeed) {
                    PushRow(pos + 1);
                    column = 0;
                    m_lastLineStart = pos + 1;
                    m_lastSpecial = pos;
                    continue;
                }
                if (b == kTab)
                    m_lastSpecial = pos;
                if (column >= cols) {
                    PushRow(pos);
                    column = 0;
                }
                column =
                    b == kTab ? std::min((column / kTabWidth + 1) * kTabWidth, cols) : column + 1;
            }
            continue;
        }
        const uint8_t* nextTab = FindIn(s, e, kTab);
        const uint8_t* nextLf = FindIn(s, e, kLineFeed);
        while (s < e) {
            const uint8_t* special = std::min(nextTab, nextLf);
            // A run of one-cell bytes: its row breaks are plain arithmetic.
            auto run = static_cast<size_t>(special - s);
            while (run > 0) {
                if (column >= cols) {
                    PushRow(pos);
                    column = 0;
                }
                const size_t take = std::min(run, static_cast<size_t>(cols - column));
                column += static_cast<int>(take);
                pos += static_cast<Pos>(take);
                s += take;
                run -= take;
            }
            if (special == e)
                break;
            m_lastSpecial = pos;
            ++s;
            ++pos;
            if (special == nextLf) {
                PushRow(pos);
                column = 0;
                m_lastLineStart = pos;
                nextLf = FindIn(s, e, kLineFeed);
            } else {
                if (column >= cols) {
                    PushRow(pos - 1);
                    column = 0;
                }
                column = std::min((column / kTabWidth + 1) * kTabWidth, cols);
                nextTab = FindIn(s, e, kTab);
            }
        }
    }
    m_endColumn = column;
}

bool TextBuffer::HasLayoutBytes(Pos from, Pos to) const {
    bool found = false;
    ForEachSpan(from, to, [&](const uint8_t* bytes, const uint8_t*, size_t n) {
        found = found || HasLayoutByte(bytes, n);
    });
    return found;
}

TextBuffer::Pos TextBuffer::FindByte(uint8_t byte, Pos from, Pos to) const {
    Pos at = from;
    Pos hit = -1;
    ForEachSpan(from, to, [&](const uint8_t* bytes, const uint8_t*, size_t n) {
        if (hit < 0) {
            const void* p = std::memchr(bytes, byte, n);
            if (p)
                hit = at + (static_cast<const uint8_t*>(p) - bytes);
        }
        at += static_cast<Pos>(n);
    });
    return hit;
}

TextBuffer::Pos TextBuffer::FindByteBackwards(uint8_t byte, Pos from, Pos to) const {
    // Last occurrence in [from, to), walking chunk by chunk from the end.
    from = Clamp(from);
    to = Clamp(to);
    while (to > from) {
        const Pos pieceStart = std::max(from, (to - 1) & ~Pos(kChunkSize - 1));
        const uint8_t* bytes = ChunkOf(pieceStart).bytes + Offset(pieceStart);
        const void* hit = memrchr(bytes, byte, static_cast<size_t>(to - pieceStart));
        if (hit)
            return pieceStart + (static_cast<const uint8_t*>(hit) - bytes);
        to = pieceStart;
    }
    return -1;
}

void TextBuffer::Reset() {
    m_chunks.clear();
    m_firstChunk = 0;
    m_start = m_end = m_lastLineStart = 0;
    m_rows.Clear();
    m_rows.PushBack(0);
    m_lastRowStart = 0;
    m_lastSpecial = -1;
    m_endColumn = 0;
    ++m_layoutGeneration;
}

void TextBuffer::Replace(Pos from, Pos to, std::string_view bytes) {
    from = Clamp(from);
    to = Clamp(to);
    if (from > to)
        std::swap(from, to);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto count = static_cast<Pos>(bytes.size());

    if (from == m_end) {
        // Appending never moves what is already laid out.
        const Pos oldEnd = m_end;
        Append(data, nullptr, bytes.size());
        // A cell of one-cell bytes that fits on the last row, as nearly every one does.
        if (count <= m_columns - m_endColumn && !HasLayoutByte(data, bytes.size()))
            m_endColumn += static_cast<int>(count);
        else
            LayOut(oldEnd, m_endColumn);
        DropHistory();
        return;
    }
    if (from == m_start && to == m_end && count == 0) {
        Reset();
        return;
    }

    // The rows up to the one holding the byte before the change keep their starts (whether a
    // full row breaks before a byte depends on that byte, so lay out from one byte earlier).
    const Pos row = RowOf(std::max(from - 1, m_start));
    const bool lastLineFeedTouched = m_lastLineStart > m_start && m_lastLineStart - 1 >= from;
    const bool newSpecial = HasLayoutByte(data, bytes.size());
    // Neither tab nor line feed from the row on, before or after: its rows are plain
    // arithmetic, and those that both layouts have stand where they stood.
    const bool plainRows = !newSpecial && m_lastSpecial < RowStart(row);

    if (count == to - from) {
        const bool layoutChanges =
            newSpecial || (m_lastSpecial >= from && HasLayoutBytes(from, to));
        Pos at = from;
        size_t done = 0;
        while (done < bytes.size()) {
            Chunk& c = ChunkOf(at);
            const size_t off = Offset(at);
            const size_t n = std::min(bytes.size() - done, kChunkSize - off);
            CopyBytes(c.bytes + off, data + done, n);
            FillBytes(c.colors + off, 0, n);
            done += n;
            at += static_cast<Pos>(n);
        }
        // Same length, one-cell bytes for one-cell bytes: every row stays as it is.
        if (!layoutChanges)
            return;
    } else if ((from >> kChunkBits) == ((m_end - 1) >> kChunkBits) &&
               static_cast<Pos>(Offset(m_end - 1)) + count - (to - from) <
                   static_cast<Pos>(kChunkSize)) {
        // Within one chunk, as nearly always near the end: move the tail in place.
        Chunk& c = ChunkOf(from);
        const size_t off = Offset(from);
        const auto tail = static_cast<size_t>(m_end - to);
        const size_t oldLen = static_cast<size_t>(to - from);
        CopyBytes(c.bytes + off + bytes.size(), c.bytes + off + oldLen, tail);
        CopyBytes(c.colors + off + bytes.size(), c.colors + off + oldLen, tail);
        CopyBytes(c.bytes + off, data, bytes.size());
        FillBytes(c.colors + off, 0, bytes.size());
        m_end += count - (to - from);
    } else {
        m_tailBytes.clear();
        m_tailColors.clear();
        ForEachSpan(to, m_end, [&](const uint8_t* b, const uint8_t* c, size_t n) {
            m_tailBytes.append(reinterpret_cast<const char*>(b), n);
            m_tailColors.append(reinterpret_cast<const char*>(c), n);
        });
        m_end = from;
        Append(data, nullptr, bytes.size());
        Append(reinterpret_cast<const uint8_t*>(m_tailBytes.data()),
               reinterpret_cast<const uint8_t*>(m_tailColors.data()), m_tailBytes.size());
    }

    const Pos rowStart = RowStart(row);
    if (plainRows) {
        const Pos length = m_end - rowStart;
        const Pos rows = std::max<Pos>(1, (length + m_columns - 1) / m_columns);
        if (RowCount() > row + rows)
            m_rows.Truncate(row + rows);
        for (Pos r = RowCount() - row; r < rows; ++r)
            m_rows.PushBack(rowStart + r * m_columns);
        m_lastRowStart = RowStart(RowCount() - 1);
        m_endColumn = static_cast<int>(length - (rows - 1) * m_columns);
        if (m_columnMemo.pos >= from)
            m_columnMemo.generation = ~uint64_t(0);
        DropHistory();
        return;
    }
    if (m_lastSpecial >= rowStart)
        m_lastSpecial = rowStart - 1;
    if (lastLineFeedTouched) {
        const Pos lf = FindByteBackwards(kLineFeed, m_start, rowStart);
        m_lastLineStart = lf < 0 ? m_start : lf + 1;
    }
    m_rows.Truncate(row + 1);
    m_lastRowStart = rowStart;
    // Columns before the change stand as they were.
    if (m_columnMemo.pos >= from)
        m_columnMemo.generation = ~uint64_t(0);
    LayOut(rowStart, 0);
    DropHistory();
}

void TextBuffer::SetColorSpans(Pos from, Pos to, uint8_t color) {
    while (from < to) {
        Chunk& c = ChunkOf(from);
        const size_t off = Offset(from);
        const size_t n = static_cast<size_t>(std::min<Pos>(to - from, Pos(kChunkSize - off)));
        FillBytes(c.colors + off, color, n);
        from += static_cast<Pos>(n);
    }
}

void TextBuffer::SetHistoryLimit(Pos limit) {
    m_limit = limit < 1 ? 1 : limit;
    DropHistory();
}

void TextBuffer::DropOldLines() {
    // Drop a sixteenth more than needed, so that the cost of dropping is spread over many
    // bytes.
    const Pos target = m_end - m_limit + m_limit / 16;
    Pos newStart = -1;
    const Pos lf = FindByte(kLineFeed, target - 1, std::max(target, m_end - m_limit / 2));
    if (lf >= 0) {
        newStart = lf + 1;
    } else {
        // No line break near: one endless line is cut at a visual row.
        const Pos row = RowOf(target);
        newStart =
            RowStart(row) == target || row + 1 >= RowCount() ? RowStart(row) : RowStart(row + 1);
    }
    if (newStart <= m_start)
        return;

    Pos dropped = 0;
    while (RowCount() > 1 && RowStart(1) <= newStart) {
        m_rows.PopFront();
        ++dropped;
    }
    m_rowsDropped += dropped;
    m_start = RowStart(0);
    m_lastRowStart = RowStart(RowCount() - 1);
    const auto gone = static_cast<size_t>(
        std::clamp<Pos>((m_start >> kChunkBits) - m_firstChunk, 0, Pos(m_chunks.size())));
    m_chunks.erase(m_chunks.begin(), m_chunks.begin() + static_cast<ptrdiff_t>(gone));
    m_firstChunk += static_cast<Pos>(gone);
    if (m_lastLineStart < m_start)
        m_lastLineStart = m_start;
    m_rowMemo = 0;
    ++m_layoutGeneration;
}

void TextBuffer::SetColumns(int columns) {
    m_columns = std::clamp(columns, 1, RowTable::kMaxColumns);
    m_rows.Clear();
    m_rows.PushBack(m_start);
    m_lastRowStart = m_start;
    m_lastSpecial = m_start - 1;
    m_lastLineStart = m_start;
    ++m_layoutGeneration;
    LayOut(m_start, 0);
}

TextBuffer::Pos TextBuffer::RowBefore(Pos pos) const {
    const Pos last = RowCount() - 1;
    // The renderer asks about the end of the text and about its caret, which moves on by a
    // cell at a time: look at the last rows and at the last answer first.
    for (Pos r = last - 1; r >= 0 && r > last - 4; --r) {
        if (RowStart(r) <= pos)
            return m_rowMemo = r;
    }
    for (Pos r = m_rowMemo; r <= m_rowMemo + 1 && r < last; ++r) {
        if (RowStart(r) <= pos && pos < RowStart(r + 1))
            return r;
    }
    return m_rowMemo = m_rows.Find(pos);
}

int TextBuffer::ColumnAnywhere(Pos pos) const {
    if (pos >= m_lastRowStart && m_end - pos <= 64 &&
        (pos >> kChunkBits) == ((m_end - 1) >> kChunkBits)) {
        // The last tab may have been written over since: on the last row, counted back from
        // the end's own column when the bytes after it hold none.
        const uint8_t* bytes = ChunkOf(pos).bytes + Offset(pos);
        const auto n = static_cast<size_t>(m_end - pos);
        bool tab = false;
        for (size_t i = 0; i < n; ++i)
            tab = tab || bytes[i] == kTab;
        if (!tab)
            return m_endColumn - static_cast<int>(n);
    }
    const Pos row = RowOf(pos);
    auto& memo = m_columnMemo;
    Pos at = RowStart(row);
    int column = 0;
    if (memo.generation == m_layoutGeneration && memo.row == row && memo.pos <= pos &&
        memo.pos >= at) {
        at = memo.pos;
        column = memo.column;
    }
    // Within a row only tabs are wider than one cell (a line feed ends the row).
    ForEachSpan(at, pos, [&](const uint8_t* bytes, const uint8_t*, size_t n) {
        if (!std::memchr(bytes, kTab, n)) {
            column += static_cast<int>(n);
            return;
        }
        for (size_t i = 0; i < n; ++i)
            column += CellWidth(bytes[i], column);
    });
    memo.generation = m_layoutGeneration;
    memo.row = row;
    memo.pos = pos;
    memo.column = column;
    return column;
}

TextBuffer::Pos TextBuffer::PosNearColumn(Pos row, double column) const {
    row = std::clamp<Pos>(row, 0, RowCount() - 1);
    Pos pos = RowStart(row);
    const Pos end = RowEnd(row);
    int at = 0;
    while (pos < end) {
        const uint8_t b = ByteAt(pos);
        if (b == kLineFeed)
            break;
        const int w = CellWidth(b, at);
        if (column < at + w / 2.0)
            break;
        at += w;
        ++pos;
    }
    return pos;
}

size_t TextBuffer::MemoryUse() const {
    return m_chunks.size() * sizeof(Chunk) + m_rows.MemoryUse() + m_tailBytes.capacity() +
           m_tailColors.capacity();
}

bool TextBuffer::LayoutIsConsistent() const {
    // Lay the whole kept text out afresh, byte by byte, and compare.
    std::vector<Pos> rows{m_start};
    int column = 0;
    Pos lastLineStart = m_start;
    for (Pos p = m_start; p < m_end; ++p) {
        const uint8_t b = ByteAt(p);
        if (b == kLineFeed) {
            rows.push_back(p + 1);
            column = 0;
            lastLineStart = p + 1;
            continue;
        }
        if (column >= m_columns) {
            rows.push_back(p);
            column = 0;
        }
        column += CellWidth(b, column);
    }
    if (static_cast<Pos>(rows.size()) != RowCount() || column != m_endColumn ||
        lastLineStart != m_lastLineStart || rows.back() != m_lastRowStart) {
        return false;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] != RowStart(static_cast<Pos>(i)))
            return false;
    }
    for (Pos p = std::max(m_lastSpecial + 1, m_start); p < m_end; ++p) {
        if (ByteAt(p) == kTab || ByteAt(p) == kLineFeed)
            return false;
    }
    return true;
}
