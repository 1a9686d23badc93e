// SPDX-License-Identifier: MIT
// Cells painted from pictures made once. The pane's own text painting draws each (byte, colour,
// highlight, grid phase) a cell takes into a small picture at the device-pixel ratio; a paint then
// copies those pictures into the frame instead of drawing text, which costs a few hundred
// nanoseconds a cell even without shaping. The grid's cells sit at fractional device positions
// (the font's advance is fractional and glyphs are placed to a fraction of a pixel), so a
// picture is made for each phase of a cell's left edge against the pixel grid.
#pragma once

#include <QColor>
#include <QImage>
#include <QRect>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class QPainter;

// A frame of 32-bit pixels (0xAARRGGBB, opaque), as QImage's RGB32 and premultiplied ARGB32
// formats store them; clip is the part a paint may write, in the frame's pixels.
struct FrameBits {
    uint32_t* bits = nullptr;
    qsizetype stride = 0;  // in pixels
    QRect clip;
};

// The grid in device pixels: where each column's cell begins and ends, and its phase.
class CellGrid {
public:
    // For each fraction of a pixel in 64ths, a number that two fractions share when the
    // rasteriser places a glyph at them alike.
    using Placements = std::array<uint8_t, 64>;
    void Set(qreal dpr, qreal charWidth, int lineHeight, int margin, int columns,
             const Placements& placements);
    bool Matches(qreal dpr, qreal charWidth, int lineHeight, int columns) const {
        return dpr == m_dpr && charWidth == m_charWidth && lineHeight == m_lineHeight &&
               columns == m_columns;
    }

    qreal Dpr() const { return m_dpr; }
    int RowHeight() const { return m_rowHeight; }
    // Device x of a column's left edge, for columns 0 to columns + 1 (one past the last column
    // holds a selected line feed at the end of a full row).
    int Left(int column) const { return m_left[Index(column)]; }
    int Phase(int column) const { return m_phase[Index(column)]; }
    int Phases() const { return static_cast<int>(m_shift.size()); }
    // The cell's width and where its glyph's origin lies right of its left edge, in device
    // pixels (within half a pixel either way).
    int PhaseWidth(int phase) const { return m_width[static_cast<size_t>(phase)]; }
    qreal PhaseShift(int phase) const { return m_shift[static_cast<size_t>(phase)]; }

private:
    size_t Index(int column) const {
        return static_cast<size_t>(std::clamp(column, 0, m_columns + 1));
    }

    qreal m_dpr = 0;
    qreal m_charWidth = 0;
    int m_lineHeight = 0;
    int m_columns = -1;
    int m_rowHeight = 0;
    std::vector<int> m_left;
    std::vector<int> m_phase;
    std::vector<int> m_width;
    std::vector<qreal> m_shift;
};

// One cell as painted: its own pixels (background and ink, opaque), and the ink that reaches
// beyond them (descenders, accents, wide glyphs), premultiplied, to be laid over the neighbours.
struct CellPicture {
    int width = 0;
    int height = 0;
    int stride = 0;  // pixels a line, the width padded for fixed-size copies
    std::vector<uint32_t> pixels;
    QRect spill;  // relative to the cell's top-left corner; empty when all ink is inside
    std::vector<uint32_t> spillPixels;
};

class CellAtlas {
public:
    // Draws a cell's ink (never its background) the way the text path does: the glyph's origin
    // at (glyphX, top + ascent) in logical pixels, a control cell over [left, left + width) in
    // device pixels.
    using InkPainter = std::function<void(QPainter& p, uint8_t byte, uint8_t color, qreal glyphX,
                                          qreal top, int left, int width)>;

    // Forgets every picture: the grid, the pixel format, the font or the colours changed.
    void Reset(const CellGrid* grid, QImage::Format format, InkPainter ink, QColor highlight);
    QImage::Format Format() const { return m_format; }
    bool IsFor(const CellGrid* grid, QImage::Format format) const {
        return grid == m_grid && format == m_format && m_ink != nullptr;
    }

    const CellPicture& Get(uint8_t byte, uint8_t color, bool selected, int phase) {
        const size_t at = Slot(byte, selected, phase);
        if (color < m_index.size() && m_index[color].size() > at) {
            if (const CellPicture* pic = m_index[color][at])
                return *pic;
        }
        return Make(byte, color, selected, phase);
    }

    // Pictures made, after sharing those that came out alike.
    size_t Pictures() const { return m_pictures.size(); }

private:
    size_t Slot(uint8_t byte, bool selected, int phase) const {
        return (static_cast<size_t>(phase) * 2 + (selected ? 1 : 0)) * 256 + byte;
    }
    const CellPicture& Make(uint8_t byte, uint8_t color, bool selected, int phase);

    const CellGrid* m_grid = nullptr;
    QImage::Format m_format = QImage::Format_Invalid;
    InkPainter m_ink;
    QColor m_highlight;
    std::vector<std::vector<const CellPicture*>> m_index;  // by colour, then Slot
    std::unordered_multimap<uint64_t, const CellPicture*> m_byContent;
    std::vector<std::unique_ptr<CellPicture>> m_pictures;
};

// The frame operations of a cached paint, each clipped to frame.clip.
void CopyCell(const FrameBits& frame, int x, int y, const CellPicture& cell);
void BlendSpill(const FrameBits& frame, int x, int y, const CellPicture& cell);
void FillRect(const FrameBits& frame, QRect rect, uint32_t pixel);
// Moves `height` pixel rows of [x, x + width) from row `from` to row `to` (overlap allowed).
void MoveRows(const FrameBits& frame, int x, int width, int from, int to, int height);

// A control byte's cell: a lightly tinted box holding the byte's two hexadecimal digits stacked,
// drawn from a pixel font as large as the cell allows, crisp at any device-pixel ratio.
QImage ControlCellImage(uint8_t byte, QColor color, int width, int height, qreal dpr);
