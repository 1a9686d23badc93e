// SPDX-License-Identifier: MIT
// The pane's cached path: the viewport composed from cell pictures straight into the window's
// backing store, keeping the rows whose pixels are still right and moving the rows that scrolled,
// as the frame's plan says.
#include <QBackingStore>
#include <QPaintEngine>
#include <QPainter>

#include <cmath>

#include "text_pane_impl.h"

namespace {

// The frame a cached paint writes, when the painter's device is a 32-bit image under a plain
// scale and translation; null bits otherwise.
struct Target {
    FrameBits frame;
    QImage* image = nullptr;
    int ox = 0, oy = 0;  // the viewport's origin in the image
    qreal dpr = 1;
};
Target TargetOf(QPainter& p) {
    Target t;
    QPaintEngine* engine = p.paintEngine();
    QPaintDevice* device = engine ? engine->paintDevice() : nullptr;
    const QTransform m = p.deviceTransform();
    if (!device || device->devType() != QInternal::Image || m.type() > QTransform::TxScale ||
        m.m11() != m.m22() || m.m11() <= 0)
        return t;
    auto* image = static_cast<QImage*>(device);
    const QImage::Format f = image->format();
    if (f != QImage::Format_RGB32 && f != QImage::Format_ARGB32_Premultiplied)
        return t;
    if (m.dx() != std::floor(m.dx()) || m.dy() != std::floor(m.dy()))
        return t;
    t.image = image;
    t.dpr = m.m11();
    t.ox = static_cast<int>(m.dx());
    t.oy = static_cast<int>(m.dy());
    t.frame.bits = reinterpret_cast<uint32_t*>(image->bits());
    t.frame.stride = image->bytesPerLine() / 4;
    return t;
}

}  // namespace

RowSlot TextPane::Impl::Wanted(int slot) const {
    const Pos row = first + slot;
    if (row >= buffer.RowCount())
        return RowSlot{RowSlot::kBlank, 0, 0, 0, 0};
    const Pos start = buffer.RowStart(row), end = buffer.RowEnd(row);
    const auto [a, b] = SelectionIn(start, end);
    return RowSlot{row + buffer.RowsDropped(), start, end, a, b};
}

int TextPane::Impl::SlotCount() const {
    return std::max(1, (q->viewport()->height() + lineHeight - 1) / lineHeight);
}

std::vector<RowSlot> TextPane::Impl::WantedSlots() const {
    std::vector<RowSlot> want(static_cast<size_t>(SlotCount()));
    for (size_t i = 0; i < want.size(); ++i)
        want[i] = Wanted(static_cast<int>(i));
    return want;
}

// Paints slots [s0, s1) into the frame, whose clip the caller has set to them, with the ink
// their neighbours lay over them.
void TextPane::Impl::ComposeSlots(const FrameBits& frame, int ox, int oy, int s0, int s1,
                                  int width) {
    const int h = grid.RowHeight();
    const Pos rows = buffer.RowCount();
    spills.clear();
    for (int i = s0; i < s1; ++i) {
        const int y = oy + i * h;
        if (first + i < rows) {
            ComposeRow(frame, first + i, ox, y, width, false);
        } else {
            FillRect(frame, QRect(ox, y, width, h), 0xffffffffu);
        }
    }
    // Rows outside the viewport are not painted, so their ink reaches nothing; nor do rows
    // past the text's end, which have none.
    if (s0 > 0 && first + s0 - 1 < rows)
        ComposeRow(frame, first + s0 - 1, ox, oy + (s0 - 1) * h, width, true);
    if (s1 < SlotCount() && first + s1 < rows)
        ComposeRow(frame, first + s1, ox, oy + s1 * h, width, true);
    for (const SpilledCell& c : spills)
        BlendSpill(frame, c.x, c.y, *c.cell);
}

// One row from the cell pictures; with `spillOnly`, only gathers the cells whose ink reaches
// beyond them.
void TextPane::Impl::ComposeRow(const FrameBits& frame, Pos row, int ox, int y, int width,
                                bool spillOnly) {
    const Pos start = buffer.RowStart(row);
    const Pos end = buffer.RowEnd(row);
    const auto [selA, selB] = SelectionIn(start, end);
    const int h = grid.RowHeight();
    const int left0 = grid.Left(0);
    if (!spillOnly)
        FillRect(frame, QRect(ox, y, left0, h), 0xffffffffu);
    const uint32_t highlight = kHighlight.rgba();
    int column = 0;
    int blankFrom = left0;
    Pos pos = start;
    buffer.ForEachSpan(start, end, [&](const uint8_t* bytes, const uint8_t* colors, size_t n) {
        for (size_t k = 0; k < n; ++k, ++pos) {
            const uint8_t b = bytes[k];
            const bool selected = pos >= selA && pos < selB;
            const int left = grid.Left(column);
            if (b == kTab || b == kLineFeed) {
                const int w = buffer.CellWidth(b, column);
                const int right = grid.Left(column + std::max(w, 1));
                if (!spillOnly && (w > 0 || selected)) {
                    FillRect(frame, QRect(ox + left, y, right - left, h),
                             selected ? highlight : 0xffffffffu);
                }
                if (w > 0 || selected)
                    blankFrom = right;
                column += w;
                continue;
            }
            const CellPicture& cell = atlas.Get(b, colors[k], selected, grid.Phase(column));
            if (!spillOnly)
                CopyCell(frame, ox + left, y, cell);
            if (!cell.spill.isEmpty())
                spills.push_back({ox + left, y, &cell});
            ++column;
            blankFrom = left + cell.width;
        }
    });
    if (!spillOnly && blankFrom < width)
        FillRect(frame, QRect(ox + blankFrom, y, width - blankFrom, h), 0xffffffffu);
}

// Paints the viewport from the cell pictures. Into the window's own backing store the slots
// whose pixels are still right are kept, rows that moved are moved, and only the rest is
// drawn; into any other device, everything.
bool TextPane::Impl::PaintCached(QPainter& p, const QRegion& region) {
    Target t = TargetOf(p);
    const qreal dpr = t.image ? t.dpr : p.deviceTransform().m11();
    if (dpr <= 0 || lineHeight * dpr != std::floor(lineHeight * dpr) ||
        ascent * dpr != std::floor(ascent * dpr))
        return false;
    EnsureGrid(dpr);
    const QImage::Format format = t.image ? t.image->format() : QImage::Format_ARGB32_Premultiplied;
    if (!atlas.IsFor(&grid, format)) {
        atlas.Reset(
            &grid, format,
            [this](QPainter& painter, uint8_t b, uint8_t color, qreal glyphX, qreal top, int left,
                   int w) {
                painter.setFont(font);
                DrawInk(painter, b, color, glyphX, top, left, w, false);
            },
            kHighlight);
    }
    const QRect vp = q->viewport()->rect();
    const int width = static_cast<int>(std::lround(vp.width() * dpr));
    const int height = static_cast<int>(std::lround(vp.height() * dpr));
    const int h = grid.RowHeight();
    const int n = SlotCount();
    // Rows are kept and moved only in the window's backing store, and only when Qt hands the
    // painter that store's own image (backingStore()->paintDevice(), a QImage for the raster
    // stores of xcb and offscreen): the pane then trusts the image to hold, outside what Qt asks
    // to repaint, the pixels it wrote there last time. A change of the image's size, the
    // viewport's place in it, the ratio or the format is seen (FrameGeometry) and draws all
    // afresh; a store that swapped in another buffer of the same kind without its pixels would
    // not be. Into any other device (a grab, a print, a store whose device is not an image) every
    // row is composed on every paint: the same picture, at the cost of a whole frame each time.
    const bool retained = t.image && q->viewport()->backingStore() &&
                          q->viewport()->backingStore()->paintDevice() == t.image;
    QImage scratch;
    if (!t.image) {
        scratch = QImage(std::max(1, width), std::max(1, height), format);
        t.frame.bits = reinterpret_cast<uint32_t*>(scratch.bits());
        t.frame.stride = scratch.bytesPerLine() / 4;
    }
    const QRect inFrame =
        QRect(t.ox, t.oy, width, height) & (t.image ? t.image->rect() : QRect(0, 0, width, height));
    if (!retained) {
        t.frame.clip = inFrame;
        ComposeSlots(t.frame, t.ox, t.oy, 0, n, width);
        if (!t.image)
            p.drawImage(QRectF(vp), scratch);
        return true;
    }

    const FrameGeometry geometry{t.image->size(), t.ox, t.oy, dpr, format, vp.size()};
    if (!(geometry == shownGeometry)) {
        InvalidateFrame();
        shownGeometry = geometry;
    }
    // Asked for by Qt, not by the pane: those pixels are not the frame's any more.
    const QRegion lost = region - requested;
    std::vector<RowSlot> want = WantedSlots();
    if (shown.size() != want.size())
        shown.assign(want.size(), RowSlot{});
    for (int i = 0; i < n; ++i) {
        if (lost.intersects(QRect(0, i * lineHeight, vp.width(), lineHeight)))
            shown[static_cast<size_t>(i)].row = RowSlot::kUnknown;
    }
    const FramePlan plan = PlanFrame(want, shown, dirtyFrom);
    const Pos shift = plan.shift;
    std::vector<char> keep(static_cast<size_t>(n)), move(static_cast<size_t>(n));
    for (size_t i = 0; i < keep.size(); ++i) {
        keep[i] = plan.steps[i] == SlotStep::Keep;
        move[i] = plan.steps[i] == SlotStep::Move;
    }
    // Whether all of slot i is to be flushed: only then may it be written directly.
    auto inRegion = [&](int i) {
        return (QRegion(QRect(0, i * lineHeight, vp.width(), lineHeight) & vp) - region).isEmpty();
    };
    // Moves first, in the order that reads every source before it is written.
    for (int k = 0; k < n; ++k) {
        const int i = shift > 0 ? k : n - 1 - k;
        if (!move[static_cast<size_t>(i)])
            continue;
        if (!inRegion(i)) {
            move[static_cast<size_t>(i)] = 0;
            continue;
        }
        const int from = static_cast<int>(i + shift);
        const int rows = std::min(h, height - i * h);
        const int fromRows = std::min(h, height - from * h);
        t.frame.clip = inFrame;
        MoveRows(t.frame, t.ox, width, t.oy + from * h, t.oy + i * h, std::min(rows, fromRows));
        if (fromRows < rows)
            move[static_cast<size_t>(i)] = 0;  // a partly shown row: drawn instead
    }
    std::vector<RowSlot> now(static_cast<size_t>(n));
    for (int i = 0; i < n;) {
        if (keep[static_cast<size_t>(i)] || move[static_cast<size_t>(i)]) {
            now[static_cast<size_t>(i)] = want[static_cast<size_t>(i)];
            ++i;
            continue;
        }
        int j = i;
        while (j < n && !keep[static_cast<size_t>(j)] && !move[static_cast<size_t>(j)] &&
               inRegion(j))
            ++j;
        if (j > i) {
            t.frame.clip = inFrame & QRect(t.ox, t.oy + i * h, width, (j - i) * h);
            ComposeSlots(t.frame, t.ox, t.oy, i, j, width);
            for (int k = i; k < j; ++k)
                now[static_cast<size_t>(k)] = want[static_cast<size_t>(k)];
            ++composedSlots;
            composedRows += j - i;
            i = j;
            continue;
        }
        // Outside what this paint may flush: drawn through the painter, and again next time.
        QImage band(width, h, format);
        FrameBits bits{reinterpret_cast<uint32_t*>(band.bits()), band.bytesPerLine() / 4,
                       band.rect()};
        ComposeSlots(bits, 0, -i * h, i, i + 1, width);
        band.setDevicePixelRatio(dpr);
        p.drawImage(QPointF(0, i * lineHeight), band);
        now[static_cast<size_t>(i)] = RowSlot{};
        lateRows = true;
        ++i;
    }
    shown = std::move(now);
    dirtyFrom = std::numeric_limits<Pos>::max();
    return true;
}
