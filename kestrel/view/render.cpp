// SPDX-License-Identifier: MIT
// Byte rendering and the line model: every byte shown goes through RenderByte, which turns it
// into a cell by the display mode and base (CellFor, cell_rule.h), writes it at the caret, colours
// its character part black and its code part red, and keeps the pane scrolled to the output.
#include <algorithm>

#include "terminal_view.h"

namespace {

constexpr uint8_t kBackspace = 8;
constexpr uint8_t kLineFeed = 10;
constexpr uint8_t kCarriageReturn = 13;

const QColor kBlack(0, 0, 0);
const QColor kRed(255, 0, 0);

}  // namespace

bool CTerminalView::IsPrintable(int nChar) {
    return IsPrintableByte(static_cast<uint8_t>(nChar & 0xFF));
}

std::string CTerminalView::FormatCode(uint8_t c) const {
    char text[12];
    return std::string(text, FormatCodeInto(c, m_chBase, text));
}

void CTerminalView::RenderByte(int nChar) {
    const auto c = static_cast<uint8_t>(nChar & 0xFF);

    if (m_bCanBackspace && c == kBackspace) {
        ++m_nBackCount;
    } else {
        if (c == kLineFeed) {
            m_nBackCount = 0;
            m_cellLengths.clear();
            UpdateNow();
        }

        if (m_nDisplayMode == MODE_PRINTABLE_OR_AUTO_ASCII && c == kCarriageReturn) {
            // Back to the start of the line over its cells, not its characters: a code cell is
            // several characters, and counting those would run the caret over the line feed
            // into the lines before. With backspacing off the caret goes back all the same and
            // nothing is written.
            SetSel(-1, -1);
            const uint32_t cells = CellsOnLine(static_cast<uint64_t>(LineLength()));
            if (m_nBackCount < cells)
                m_nBackCount = cells;
        } else if (const ByteCell cell = CellFor(c, m_nDisplayMode, m_chBase); cell.length > 0) {
            WriteCell(cell.text, cell.length, cell.black);
        }
    }

    // Caret: before the cells it stands back over. A position before the kept text counts as
    // its start; the pane would clamp it too, but a caret at exactly -1 means the end there.
    const size_t k = std::min<size_t>(m_nBackCount, m_cellLengths.size());
    const int64_t p =
        std::max<int64_t>(m_nTextEnd - static_cast<int64_t>(m_cellLengths.SumLast(k)), TextStart());
    SetSel(p, p);
}

uint32_t CTerminalView::CellsOnLine(uint64_t nLineLength) const {
    // The cells that lie wholly on the line: the line feed that began it reaches back over the
    // line's start and is never crossed. Lengths are at least 1, so the sums grow with the
    // count and a binary search finds the largest that fits.
    size_t low = 0;
    size_t high = m_cellLengths.size();
    while (low < high) {
        const size_t mid = low + (high - low + 1) / 2;
        if (m_cellLengths.SumLast(mid) <= nLineLength)
            low = mid;
        else
            high = mid - 1;
    }
    return static_cast<uint32_t>(low);
}

void CTerminalView::WriteCell(const char* cell, size_t length, uint8_t nBlack) {
    // The caret stands before the k last cells of the line; the new cell replaces the first of
    // them, whole, or, with none, goes after the last.
    const size_t k = std::min<size_t>(m_nBackCount, m_cellLengths.size());
    const auto back = static_cast<int64_t>(m_cellLengths.SumLast(k));
    uint32_t extent = static_cast<uint32_t>(length);
    if (k == 0) {
        m_cellLengths.Append(static_cast<uint32_t>(length));
    } else {
        extent = m_cellLengths[k - 1];
        m_cellLengths.Replace(k - 1, static_cast<uint32_t>(length));
    }

    const std::string_view strCell(cell, length);

    const int64_t start = std::max<int64_t>(m_nTextEnd - back, TextStart());
    SetSel(start, start + extent);
    const std::string strOld = GetSelText();
    const int64_t nOldEnd = m_nTextEnd;
    m_nTextEnd += static_cast<int64_t>(strCell.size()) - static_cast<int64_t>(strOld.size());

    ReplaceSel(strCell);

    SetSel(start, start + nBlack);
    SetSelColor(kBlack);
    SetSel(start + nBlack, start + static_cast<int64_t>(strCell.size()));
    SetSelColor(kRed);

    // The caret has moved past the new cell. Backspaces owed beyond the line's first cell are
    // settled by it: the cells after it are the ones left to overwrite.
    m_nBackCount = k == 0 ? 0 : static_cast<uint32_t>(k - 1);

    // Output that starts below the visible area brings the last five lines to the top, unless
    // the user is reading earlier text.
    if (IsScrolledBack())
        return;
    const QPoint pt = PosFromChar(nOldEnd);
    const QRect rc = GetRect();
    if (pt.y() > rc.height()) {
        LineScroll(GetLineCount() - GetFirstVisibleLine() - 5);
    }
}
