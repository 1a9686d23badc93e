// SPDX-License-Identifier: MIT
#include "cell_atlas.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <tuple>

namespace {

// The pixel font of control cells: 4 columns by 6 rows a digit, the leftmost column in bit 3.
constexpr uint8_t kDigitRows[16][6] = {
    {0x6, 0x9, 0x9, 0x9, 0x9, 0x6}, {0x4, 0xC, 0x4, 0x4, 0x4, 0xE}, {0x6, 0x9, 0x1, 0x2, 0x4, 0xF},
    {0xE, 0x1, 0x6, 0x1, 0x1, 0xE}, {0x9, 0x9, 0xF, 0x1, 0x1, 0x1}, {0xF, 0x8, 0xE, 0x1, 0x1, 0xE},
    {0x6, 0x8, 0xE, 0x9, 0x9, 0x6}, {0xF, 0x1, 0x2, 0x4, 0x4, 0x4}, {0x6, 0x9, 0x6, 0x9, 0x9, 0x6},
    {0x6, 0x9, 0x9, 0x7, 0x1, 0x6}, {0x6, 0x9, 0x9, 0xF, 0x9, 0x9}, {0xE, 0x9, 0xE, 0x9, 0x9, 0xE},
    {0x7, 0x8, 0x8, 0x8, 0x8, 0x7}, {0xE, 0x9, 0x9, 0x9, 0x9, 0xE}, {0xF, 0x8, 0xE, 0x8, 0x8, 0xF},
    {0xF, 0x8, 0xE, 0x8, 0x8, 0x8},
};
constexpr int kDigitColumns = 4;
constexpr int kDigitLines = 6;

// x * a / 255 on each of the four bytes, rounded as the raster engine rounds.
uint32_t ByteMul(uint32_t x, uint32_t a) {
    uint32_t t = (x & 0xff00ffu) * a;
    t = ((t + ((t >> 8) & 0xff00ffu) + 0x800080u) >> 8) & 0xff00ffu;
    x = ((x >> 8) & 0xff00ffu) * a;
    x = (x + ((x >> 8) & 0xff00ffu) + 0x800080u) & 0xff00ff00u;
    return x | t;
}

// The part of [x, x + w) x [y, y + h) inside the clip, as offsets into the rectangle.
struct Span {
    int x0, x1, y0, y1;
    bool Empty() const { return x0 >= x1 || y0 >= y1; }
};
Span ClipSpan(const QRect& clip, int x, int y, int w, int h) {
    return {std::max(0, clip.left() - x), std::min(w, clip.right() + 1 - x),
            std::max(0, clip.top() - y), std::min(h, clip.bottom() + 1 - y)};
}

uint64_t Fingerprint(const CellPicture& pic) {
    uint64_t h = 1469598103934665603u;  // FNV-1a over the pixels
    auto mix = [&h](const std::vector<uint32_t>& pixels) {
        for (const uint32_t p : pixels) {
            h ^= p;
            h *= 1099511628211u;
        }
    };
    mix(pic.pixels);
    mix(pic.spillPixels);
    return h ^ static_cast<uint64_t>(pic.width);
}

}  // namespace

void CellGrid::Set(qreal dpr, qreal charWidth, int lineHeight, int margin, int columns,
                   const Placements& placements) {
    m_dpr = dpr;
    m_charWidth = charWidth;
    m_lineHeight = lineHeight;
    m_columns = columns;
    m_rowHeight = static_cast<int>(std::lround(lineHeight * dpr));
    const size_t edges = static_cast<size_t>(columns) + 3;
    std::vector<qreal> exact(edges);
    m_left.assign(edges, 0);
    for (size_t c = 0; c < edges; ++c) {
        exact[c] = (margin + static_cast<qreal>(c) * charWidth) * dpr;
        // Rounded as an aliased fill rounds a rectangle's edges.
        m_left[c] = static_cast<int>(std::floor(exact[c] + 0.5));
    }
    // Positions count in 1/64 of a device pixel, but the rasteriser draws a glyph alike over a
    // range of them: cells whose edge falls into the same such range, and that are as wide, are
    // painted alike.
    std::map<std::tuple<long, int, int>, int> phases;
    m_phase.assign(edges - 1, 0);
    m_width.clear();
    m_shift.clear();
    for (size_t c = 0; c + 1 < edges; ++c) {
        const long shift = std::lround((exact[c] - m_left[c]) * 64);
        const long whole = shift >= 0 ? 0 : -1;
        const int placement = placements[static_cast<size_t>(shift - whole * 64) & 63];
        const int width = m_left[c + 1] - m_left[c];
        const auto [it, added] =
            phases.try_emplace({whole, placement, width}, static_cast<int>(m_width.size()));
        if (added) {
            m_width.push_back(width);
            m_shift.push_back(static_cast<qreal>(shift) / 64);
        }
        m_phase[c] = it->second;
    }
}

void CellAtlas::Reset(const CellGrid* grid, QImage::Format format, InkPainter ink,
                      QColor highlight) {
    m_grid = grid;
    m_format = format;
    m_ink = std::move(ink);
    m_highlight = highlight;
    m_index.clear();
    m_byContent.clear();
    m_pictures.clear();
}

const CellPicture& CellAtlas::Make(uint8_t byte, uint8_t color, bool selected, int phase) {
    const CellGrid& grid = *m_grid;
    const int w = grid.PhaseWidth(phase);
    const int h = grid.RowHeight();
    const qreal dpr = grid.Dpr();
    // Room around the cell for ink that reaches into the neighbours, up to a whole cell.
    const int mx = w + 2;
    const int my = h;
    const QSize size(w + 2 * mx, h + 2 * my);
    const qreal glyphX = (mx + grid.PhaseShift(phase)) / dpr;
    const qreal top = my / dpr;

    // Its own pixels, painted over its own background exactly as the text path paints them.
    QImage own(size, m_format);
    own.setDevicePixelRatio(dpr);
    own.fill(Qt::white);
    {
        QPainter p(&own);
        if (selected)
            p.fillRect(QRectF(mx / dpr, top, w / dpr, h / dpr), m_highlight);
        m_ink(p, byte, color, glyphX, top, mx, w);
    }
    auto pic = std::make_unique<CellPicture>();
    pic->width = w;
    pic->height = h;
    pic->stride = w <= 8 ? 8 : (w <= 16 ? 16 : w);
    pic->pixels.assign(static_cast<size_t>(pic->stride) * static_cast<size_t>(h), 0xffffffffu);
    for (int y = 0; y < h; ++y) {
        const auto* line = reinterpret_cast<const uint32_t*>(own.constScanLine(my + y));
        std::memcpy(&pic->pixels[static_cast<size_t>(y * pic->stride)], line + mx,
                    static_cast<size_t>(w) * sizeof(uint32_t));
    }

    // Its ink alone, of which what lies outside its own pixels is laid over the neighbours.
    QImage ink(size, QImage::Format_ARGB32_Premultiplied);
    ink.setDevicePixelRatio(dpr);
    ink.fill(Qt::transparent);
    {
        QPainter p(&ink);
        m_ink(p, byte, color, glyphX, top, mx, w);
    }
    QRect box;
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<uint32_t*>(ink.scanLine(y));
        if (y >= my && y < my + h)
            std::fill(line + mx, line + mx + w, 0u);
        for (int x = 0; x < size.width(); ++x) {
            if (line[x] != 0)
                box |= QRect(x, y, 1, 1);
        }
    }
    if (!box.isEmpty()) {
        pic->spill = box.translated(-mx, -my);
        pic->spillPixels.resize(static_cast<size_t>(box.width()) *
                                static_cast<size_t>(box.height()));
        for (int y = 0; y < box.height(); ++y) {
            const auto* line = reinterpret_cast<const uint32_t*>(ink.constScanLine(box.top() + y));
            std::memcpy(&pic->spillPixels[static_cast<size_t>(y * box.width())], line + box.left(),
                        static_cast<size_t>(box.width()) * sizeof(uint32_t));
        }
    }

    // The glyph rasteriser places glyphs to a quarter of a pixel, so many phases paint a cell
    // alike: one picture serves them all, which keeps the pictures a paint reads few and close.
    const CellPicture* same = nullptr;
    const uint64_t key = Fingerprint(*pic);
    for (auto [it, end] = m_byContent.equal_range(key); it != end && !same; ++it) {
        const CellPicture& other = *it->second;
        if (other.width == pic->width && other.pixels == pic->pixels && other.spill == pic->spill &&
            other.spillPixels == pic->spillPixels)
            same = &other;
    }
    if (!same) {
        same = pic.get();
        m_byContent.emplace(key, same);
        m_pictures.push_back(std::move(pic));
    }

    if (m_index.size() <= color)
        m_index.resize(size_t{color} + 1);
    std::vector<const CellPicture*>& index = m_index[color];
    const size_t at = Slot(byte, selected, phase);
    if (index.size() <= at)
        index.resize(Slot(0, false, grid.Phases()), nullptr);
    index[at] = same;
    return *same;
}

void CopyCell(const FrameBits& frame, int x, int y, const CellPicture& cell) {
    const Span s = ClipSpan(frame.clip, x, y, cell.width, cell.height);
    if (s.Empty())
        return;
    const uint32_t* src = cell.pixels.data() + s.y0 * cell.stride + s.x0;
    uint32_t* dst = frame.bits + (y + s.y0) * frame.stride + x + s.x0;
    // Whole padded lines where the clip has room for them: the padding lands where the next
    // cell, or the blank after the last, is written next, and the copy has a fixed size.
    if (s.x0 == 0 && x + cell.stride <= frame.clip.right() + 1) {
        if (cell.stride == 8) {
            for (int row = s.y0; row < s.y1; ++row, src += 8, dst += frame.stride)
                std::memcpy(dst, src, 8 * sizeof(uint32_t));
            return;
        }
        if (cell.stride == 16) {
            for (int row = s.y0; row < s.y1; ++row, src += 16, dst += frame.stride)
                std::memcpy(dst, src, 16 * sizeof(uint32_t));
            return;
        }
    }
    const size_t bytes = static_cast<size_t>(s.x1 - s.x0) * sizeof(uint32_t);
    for (int row = s.y0; row < s.y1; ++row, src += cell.stride, dst += frame.stride)
        std::memcpy(dst, src, bytes);
}

void BlendSpill(const FrameBits& frame, int x, int y, const CellPicture& cell) {
    const QRect& r = cell.spill;
    const Span s = ClipSpan(frame.clip, x + r.left(), y + r.top(), r.width(), r.height());
    if (s.Empty())
        return;
    for (int row = s.y0; row < s.y1; ++row) {
        const uint32_t* src = cell.spillPixels.data() + row * r.width();
        uint32_t* dst = frame.bits + (y + r.top() + row) * frame.stride + x + r.left();
        for (int col = s.x0; col < s.x1; ++col) {
            const uint32_t p = src[col];
            if (p == 0)
                continue;
            dst[col] = (p + ByteMul(dst[col], 255 - (p >> 24))) | 0xff000000u;
        }
    }
}

void FillRect(const FrameBits& frame, QRect rect, uint32_t pixel) {
    const Span s = ClipSpan(frame.clip, rect.x(), rect.y(), rect.width(), rect.height());
    if (s.Empty())
        return;
    uint32_t* dst = frame.bits + (rect.y() + s.y0) * frame.stride + rect.x() + s.x0;
    const auto n = static_cast<size_t>(s.x1 - s.x0);
    for (int row = s.y0; row < s.y1; ++row, dst += frame.stride) {
        if (pixel == 0xffffffffu) {
            std::memset(dst, 0xff, n * sizeof(uint32_t));  // white, the usual case
        } else {
            std::fill(dst, dst + n, pixel);
        }
    }
}

void MoveRows(const FrameBits& frame, int x, int width, int from, int to, int height) {
    const size_t bytes = static_cast<size_t>(width) * sizeof(uint32_t);
    auto line = [&](int y) { return frame.bits + y * frame.stride + x; };
    if (to < from) {
        for (int i = 0; i < height; ++i)
            std::memmove(line(to + i), line(from + i), bytes);
    } else {
        for (int i = height - 1; i >= 0; --i)
            std::memmove(line(to + i), line(from + i), bytes);
    }
}

QImage ControlCellImage(uint8_t byte, QColor color, int width, int height, qreal dpr) {
    QImage img(std::max(1, width), std::max(1, height), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    img.setDevicePixelRatio(dpr);
    const int unit = std::max(1, static_cast<int>(std::lround(dpr)));
    const int gap = unit;
    // Each digit as tall as half the cell allows; in whole multiples of the font's lines where
    // that still leaves it at least 40 % of the line, so that strokes stay even.
    const int most = std::max(1, (height - gap) / 2);
    int h = most;
    if (most >= kDigitLines && (most / kDigitLines) * kDigitLines * 5 >= 2 * height)
        h = most / kDigitLines * kDigitLines;
    int w = h % kDigitLines == 0 ? h / kDigitLines * kDigitColumns : (h * 2 + 1) / 3;
    w = std::clamp(w, 1, std::max(1, width - 1));
    const int used = 2 * h + gap;
    const int top = std::max(0, (height - used) / 2);
    const int boxTop = std::min(unit, top);
    const int left = std::max(0, (width - w) / 2);

    const QColor solid(color.red(), color.green(), color.blue());
    QColor tint = solid;
    tint.setAlpha(40);
    const uint32_t tintPixel = qPremultiply(tint.rgba());
    const uint32_t inkPixel = solid.rgba();
    for (int y = boxTop; y < height - boxTop; ++y) {
        auto* line = reinterpret_cast<uint32_t*>(img.scanLine(y));
        std::fill(line, line + img.width(), tintPixel);
    }
    for (int digit = 0; digit < 2; ++digit) {
        const uint8_t* rows = kDigitRows[digit == 0 ? byte >> 4 : byte & 15];
        const int y0 = top + digit * (h + gap);
        for (int y = 0; y < h && y0 + y < height; ++y) {
            const uint8_t bits = rows[y * kDigitLines / h];
            auto* line = reinterpret_cast<uint32_t*>(img.scanLine(y0 + y));
            for (int x = 0; x < w && left + x < img.width(); ++x) {
                if (bits & (8 >> (x * kDigitColumns / w)))
                    line[left + x] = inkPixel;
            }
        }
    }
    return img;
}
