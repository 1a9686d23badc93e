// SPDX-License-Identifier: MIT
#include "text_pane.h"

#include <QBackingStore>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QHash>
#include <QMimeData>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QRawFont>
#include <QRegion>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "cell_atlas.h"
#include "text_buffer.h"

namespace {

constexpr int kMargin = 2;
// How often a drag held beyond the edge scrolls on.
constexpr int kDragScrollMs = 50;
constexpr uint8_t kTab = 9;
constexpr uint8_t kLineFeed = 10;
const QColor kHighlight(173, 214, 255);

// Bytes that get a drawn symbol instead of a font glyph: every control byte but TAB and LF.
bool IsControl(uint8_t b) {
    return (b < 32 && b != kTab && b != kLineFeed) || (b >= 127 && b < 160);
}

// The Latin-1 character of a byte, as the font draws it.
QChar GlyphOf(uint8_t b) {
    // The soft hyphen is invisible in running text; here every byte must be seen.
    return b == 0xAD ? QChar('-') : QChar(char16_t(b));
}

}  // namespace

struct TextPane::Impl {
    explicit Impl(TextPane* pane) : q(pane), buffer(kHistoryLimit) { clock.start(); }

    TextPane* q;
    // The pane's viewport, asked for its size on every byte: kept here rather than asked of Qt.
    QWidget* viewport = nullptr;
    TextBuffer buffer;

    // The selection the view works with.
    Pos selStart = 0, selEnd = 0;
    // The user's selection (mouse), shown highlighted.
    Pos userAnchor = 0, userStart = 0, userEnd = 0;
    bool dragging = false;
    // A drag held beyond the top or bottom edge keeps scrolling on this timer, with no further
    // pointer motion; dragPoint is where the pointer was last seen, in viewport coordinates.
    QTimer dragScrollTimer;
    QPoint dragPoint;

    Pos first = 0;              // first visible row
    bool scrolledBack = false;  // the user keeps the end of the text out of view
    Pos rowsDroppedSeen = 0;
    Pos barRowsDropped = 0;  // rows dropped when the scroll bar was last set: its value's frame

    QFont font;
    QRawFont rawFont;                    // the font's own glyphs, for drawing without shaping
    std::array<quint32, 256> glyphOf{};  // each byte's glyph in rawFont, 0 when it has none
    qreal charWidth = 8;
    int lineHeight = 16;
    int ascent = 12;
    std::vector<QColor> palette{QColor(0, 0, 0), QColor(255, 0, 0)};
    // Each column's left edge in whole pixels, as PosFromChar gives it on every byte.
    std::array<int, RowTable::kMaxColumns + 1> columnX{};

    QElapsedTimer clock;
    std::function<int64_t()> frameClock;
    int64_t lastPaintMs = INT64_MIN / 4;
    bool dirty = true;
    bool paintScheduled = false;
    QTimer frameTimer;
    int64_t paintCount = 0;
    int64_t lastBarMs = INT64_MIN / 4;
    QTimer barTimer;

    // Paints follow each other so that what changed just after one paint is on screen within
    // a frame of kFrameMs: the next one starts early by what the last one took, and a
    // millisecond for the event to come round.
    int64_t lastPaintCostMs = 0;
    int64_t FrameInterval() const {
        return std::clamp<int64_t>(kFrameMs - lastPaintCostMs - 1, kFrameMs / 2, kFrameMs);
    }

    // Asked at every line feed and once a frame. The precise clock: the coarse one moves in
    // steps of up to 4 ms, which held frames back by as much.
    int64_t Now() const {
        if (frameClock)
            return frameClock();
        return clock.elapsed();
    }

    // Follows rows dropped with old history, so the same text stays in view.
    void Reconcile() {
        const Pos dropped = buffer.RowsDropped();
        if (dropped != rowsDroppedSeen) {
            first = std::max<Pos>(0, first - (dropped - rowsDroppedSeen));
            rowsDroppedSeen = dropped;
        }
        first = std::clamp<Pos>(first, 0, buffer.RowCount() - 1);
    }

    int VisibleRows() const { return std::max(1, q->viewport()->height() / lineHeight); }

    bool EndInView() {
        Reconcile();
        return buffer.RowCount() - 1 - first < VisibleRows();
    }

    // A scroll of the user's (a drag held past an edge): away from the end it holds the view.
    void UserScroll(Pos lines) {
        q->LineScroll(lines);
        scrolledBack = !EndInView();
    }

    uint8_t ColorIndex(const QColor& color) {
        // Twice a byte: the same colours come again and again, bit for bit.
        for (size_t i = 0; i < palette.size(); ++i) {
            if (std::memcmp(&palette[i], &color, sizeof(QColor)) == 0) {
                return static_cast<uint8_t>(i);
            }
        }
        for (size_t i = 0; i < palette.size(); ++i) {
            if (palette[i] == color)
                return static_cast<uint8_t>(i);
        }
        if (palette.size() < 256) {
            palette.push_back(color);
            return static_cast<uint8_t>(palette.size() - 1);
        }
        return 0;
    }

    void RequestPaint() {
        dirty = true;
        if (posted) {
            // Asked for already: again only if the paint asked for no longer covers the change.
            if (first != postedFirst || changedAbovePosted || selectionChanges != postedSelection)
                PostPaint(false);
            return;
        }
        if (paintScheduled)
            return;
        paintScheduled = true;
        const int64_t elapsed = Now() - lastPaintMs;
        const int64_t interval = FrameInterval();
        if (elapsed >= interval) {
            PostPaint(false);
        } else {
            frameTimer.start(static_cast<int>(interval - elapsed));
        }
    }

    // The scroll bar follows the painted rows at most every kBarMs while text streams in, and
    // once more when it pauses: its own painting costs about as much as a frame of text, and
    // the style fills part of it on a pool of threads that each repaint wakes.
    static constexpr int64_t kBarMs = 250;
    void SyncScrollBarSoon() {
        Reconcile();
        const int64_t since = Now() - lastBarMs;
        if (since >= kBarMs) {
            SyncScrollBar();
        } else if (!barTimer.isActive()) {
            barTimer.start(static_cast<int>(kBarMs - since));
        }
    }

    void SyncScrollBar() {
        lastBarMs = Now();
        barTimer.stop();
        Reconcile();
        barRowsDropped = rowsDroppedSeen;
        QScrollBar* bar = q->verticalScrollBar();
        const QSignalBlocker blocker(bar);
        const int max = static_cast<int>(std::min<Pos>(buffer.RowCount() - 1, INT_MAX));
        if (bar->maximum() != max)
            bar->setRange(0, max);
        if (bar->pageStep() != VisibleRows())
            bar->setPageStep(VisibleRows());
        const int value = static_cast<int>(std::min<Pos>(first, INT_MAX));
        if (bar->value() != value)
            bar->setValue(value);
    }

    void ApplyFont(const QFont& f) {
        font = f;
        font.setKerning(false);
        const QFontMetricsF fm(font);
        charWidth = std::max<qreal>(1, fm.horizontalAdvance(QChar('M')));
        lineHeight = std::max(1, static_cast<int>(std::ceil(fm.lineSpacing())));
        ascent = static_cast<int>(std::ceil(fm.ascent()));
        rawFont = QRawFont::fromFont(font);
        for (size_t column = 0; column < columnX.size(); ++column)
            columnX[column] = static_cast<int>(X(static_cast<int>(column)) + 0.5);
        for (int b = 0; b < 256; ++b) {
            glyphOf[size_t(b)] = 0;
            if (!rawFont.isValid() || IsControl(uint8_t(b)) || b == kTab || b == kLineFeed)
                continue;
            const QList<quint32> found =
                rawFont.glyphIndexesForString(QString(GlyphOf(uint8_t(b))));
            if (found.size() == 1)
                glyphOf[size_t(b)] = found[0];
        }
        // Same metrics need not mean the same glyphs: every picture goes.
        grid = CellGrid{};
        controlImages.clear();
        atlas.Reset(nullptr, QImage::Format_Invalid, nullptr, kHighlight);
        InvalidateFrame();
        Relayout();
    }

    void Relayout() {
        const int columns =
            std::clamp(static_cast<int>((q->viewport()->width() - kMargin) / charWidth), 1,
                       RowTable::kMaxColumns);
        if (columns == buffer.Columns())
            return;
        Reconcile();
        const Pos anchor = buffer.RowStart(first);
        buffer.SetColumns(columns);
        first = buffer.RowOf(anchor);
        RequestPaint();
    }

    qreal X(int column) const { return kMargin + column * charWidth; }

    Pos HitTest(QPoint pt) {
        Reconcile();
        const int y = pt.y();
        const Pos rowOffset = y >= 0 ? y / lineHeight : -((-y + lineHeight - 1) / lineHeight);
        const Pos row = std::clamp<Pos>(first + rowOffset, 0, buffer.RowCount() - 1);
        return buffer.PosNearColumn(row, (pt.x() - kMargin) / charWidth);
    }

    // The grid in device pixels for a paint at this device-pixel ratio.
    void EnsureGrid(qreal dpr) {
        if (grid.Matches(dpr, charWidth, lineHeight, buffer.Columns()))
            return;
        grid.Set(dpr, charWidth, lineHeight, kMargin, buffer.Columns(), Placements(dpr));
        controlImages.clear();
        atlas.Reset(nullptr, QImage::Format_Invalid, nullptr, kHighlight);
        InvalidateFrame();
    }

    // Which fractions of a pixel the rasteriser places a glyph at alike, found by drawing one at
    // each 64th: the same for every glyph of the font at this ratio.
    CellGrid::Placements Placements(qreal dpr) const {
        CellGrid::Placements same{};
        const quint32 glyph = glyphOf['M'];
        if (glyph == 0) {
            for (size_t k = 0; k < same.size(); ++k)
                same[k] = static_cast<uint8_t>(k);
            return same;
        }
        const int w = static_cast<int>(std::ceil(charWidth * dpr)) + 4;
        const int h = static_cast<int>(std::lround(lineHeight * dpr));
        std::vector<QImage> drawn;
        for (size_t k = 0; k < same.size(); ++k) {
            QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
            img.setDevicePixelRatio(dpr);
            img.fill(Qt::white);
            QPainter p(&img);
            QGlyphRun run;
            run.setRawFont(rawFont);
            run.setGlyphIndexes({glyph});
            run.setPositions({QPointF((2 + static_cast<qreal>(k) / 64) / dpr, ascent)});
            p.setPen(Qt::black);
            p.drawGlyphRun(QPointF(0, 0), run);
            p.end();
            size_t match = 0;
            while (match < drawn.size() && drawn[match] != img)
                ++match;
            if (match == drawn.size())
                drawn.push_back(img);
            same[k] = static_cast<uint8_t>(match);
        }
        return same;
    }

    // A control byte's cell, made once for each colour and cell width.
    const QImage& ControlImage(uint8_t b, uint8_t color, int width) {
        const qint64 key = b | color << 8 | qint64{width} << 16;
        auto it = controlImages.find(key);
        if (it == controlImages.end()) {
            it = controlImages.insert(
                key, ControlCellImage(b, palette[color], width, grid.RowHeight(), grid.Dpr()));
        }
        return *it;
    }

    // The glyphs of one paint, gathered by colour and drawn at the end in one run each: the
    // font is fixed-pitch, so a cell's glyph goes where its column says, with no shaping.
    struct GlyphBatch {
        QList<quint32> glyphs;
        QList<QPointF> positions;
    };
    std::vector<GlyphBatch> batches;

    // A cell's ink, never its background: the text path's drawing, which the cell pictures
    // are made with. Batched, a glyph waits for DrawGlyphs.
    void DrawInk(QPainter& p, uint8_t b, uint8_t color, qreal glyphX, qreal top, int left,
                 int width, bool batch) {
        if (b == kTab || b == kLineFeed)
            return;
        if (IsControl(b)) {
            p.drawImage(QPointF(left / grid.Dpr(), top), ControlImage(b, color, width));
        } else if (const quint32 glyph = glyphOf[b]; glyph != 0) {
            const QPointF at(glyphX, top + ascent);
            if (batch) {
                if (batches.size() <= color)
                    batches.resize(size_t{color} + 1);
                batches[color].glyphs.append(glyph);
                batches[color].positions.append(at);
            } else {
                QGlyphRun run;
                run.setRawFont(rawFont);
                run.setGlyphIndexes({glyph});
                run.setPositions({at});
                p.setPen(palette[color]);
                p.drawGlyphRun(QPointF(0, 0), run);
            }
        } else {
            // Not in the font itself: drawn as text, which finds it in another font.
            p.setPen(palette[color]);
            p.drawText(QPointF(glyphX, top + ascent), QString(GlyphOf(b)));
        }
    }

    // The user's selection within [start, end), empty as (0, 0).
    std::pair<Pos, Pos> SelectionIn(Pos start, Pos end) const {
        const Pos a = std::max(userStart, start), b = std::min(userEnd, end);
        return a < b ? std::pair<Pos, Pos>{a, b} : std::pair<Pos, Pos>{0, 0};
    }

    // The text path: each cell drawn with the painter.
    void PaintRowText(QPainter& p, Pos row, int y) {
        const Pos start = buffer.RowStart(row);
        const Pos end = buffer.RowEnd(row);
        const auto [selA, selB] = SelectionIn(start, end);
        const qreal dpr = grid.Dpr();
        int column = 0;
        for (Pos pos = start; pos < end; ++pos) {
            const uint8_t b = buffer.ByteAt(pos);
            const uint8_t color = buffer.ColorAt(pos);
            const int w = buffer.CellWidth(b, column);
            const int left = grid.Left(column);
            if (pos >= selA && pos < selB) {
                const int right = grid.Left(column + std::max(w, 1));
                p.fillRect(QRectF(left / dpr, y, (right - left) / dpr, lineHeight), kHighlight);
            }
            DrawInk(p, b, color, X(column), y, left, grid.Left(column + 1) - left, true);
            column += w;
        }
    }

    void DrawGlyphs(QPainter& p) {
        QGlyphRun run;
        run.setRawFont(rawFont);
        for (size_t color = 0; color < batches.size(); ++color) {
            GlyphBatch& batch = batches[color];
            if (batch.glyphs.isEmpty())
                continue;
            run.setGlyphIndexes(batch.glyphs);
            run.setPositions(batch.positions);
            p.setPen(palette[color]);
            p.drawGlyphRun(QPointF(0, 0), run);
            batch.glyphs.clear();
            batch.positions.clear();
        }
    }

    void PaintText(QPainter& p) {
        const qreal dpr = p.deviceTransform().m11();
        EnsureGrid(dpr > 0 ? dpr : 1);
        p.fillRect(q->viewport()->rect(), Qt::white);
        p.setFont(font);
        const int height = q->viewport()->height();
        const Pos rows = buffer.RowCount();
        int y = 0;
        for (Pos row = first; row < rows && y < height; ++row, y += lineHeight)
            PaintRowText(p, row, y);
        DrawGlyphs(p);
    }

    // The cached path. What a slot (a visual row's place in the viewport) shows: a row by its
    // number counted from the first row ever laid out, with its extent and the part of it that
    // was selected, or nothing.
    static constexpr Pos kBlank = -1;
    static constexpr Pos kUnknown = -2;
    struct Slot {
        Pos row = kUnknown;
        Pos start = 0, end = 0;
        Pos selStart = 0, selEnd = 0;
        bool operator==(const Slot&) const = default;
    };

    Slot Wanted(int slot) const {
        const Pos row = first + slot;
        if (row >= buffer.RowCount())
            return Slot{kBlank, 0, 0, 0, 0};
        const Pos start = buffer.RowStart(row), end = buffer.RowEnd(row);
        const auto [a, b] = SelectionIn(start, end);
        return Slot{row + buffer.RowsDropped(), start, end, a, b};
    }

    int SlotCount() const {
        return std::max(1, (q->viewport()->height() + lineHeight - 1) / lineHeight);
    }

    // Whether a row shown as `want` has changed since it was painted: the text and colours of
    // [dirtyFrom, ...) have.
    bool Unchanged(const Slot& want) const { return want.row == kBlank || want.end <= dirtyFrom; }

    // Slot i can keep (or take by moving) the pixels of the slot that showed its row, at i + shift:
    // it and its neighbours, whose ink may reach into it, show what they showed then.
    bool CanReuse(const std::vector<Slot>& want, int i, Pos shift) const {
        const int n = static_cast<int>(want.size());
        if (static_cast<int>(shown.size()) != n)
            return false;
        for (int d = -1; d <= 1; ++d) {
            const Pos at = i + d, from = at + shift;
            const bool inView = at >= 0 && at < n;
            const bool wasInView = from >= 0 && from < n;
            if (inView != wasInView)
                return false;
            if (!inView)
                continue;
            const Slot& was = shown[static_cast<size_t>(from)];
            const Slot& now = want[static_cast<size_t>(at)];
            if (was.row == kUnknown || !(was == now) || !Unchanged(now))
                return false;
        }
        return true;
    }

    // How far the rows moved since the last cached paint: slot i now shows what slot i + shift
    // showed.
    Pos ShiftSinceShown(const std::vector<Slot>& want) const {
        for (size_t i = 0; i < want.size(); ++i) {
            if (want[i].row < 0)
                continue;
            for (size_t j = 0; j < shown.size(); ++j) {
                if (shown[j].row == want[i].row)
                    return static_cast<Pos>(j) - static_cast<Pos>(i);
            }
            return 0;
        }
        return 0;
    }

    std::vector<Slot> WantedSlots() const {
        std::vector<Slot> want(static_cast<size_t>(SlotCount()));
        for (size_t i = 0; i < want.size(); ++i)
            want[i] = Wanted(static_cast<int>(i));
        return want;
    }

    // The part of the viewport a paint must redraw: from the first slot that cannot keep its
    // pixels to the bottom, where text grows. All of it on the text path.
    QRect NeededRect() const {
        const QRect all = q->viewport()->rect();
        if (!cached || shown.empty())
            return all;
        const std::vector<Slot> want = WantedSlots();
        const Pos shift = ShiftSinceShown(want);
        for (int i = 0; i < static_cast<int>(want.size()); ++i) {
            if (!CanReuse(want, i, 0) && !(shift != 0 && CanReuse(want, i, shift)))
                return QRect(0, i * lineHeight, all.width(), all.height() - i * lineHeight);
        }
        return QRect();
    }

    // Asks Qt for the paint that brings the frame up to date, remembering what was asked for:
    // the rest of any paint is Qt's own (an expose), which the frame's pixels do not survive.
    void PostPaint(bool now) {
        postedFirst = first;
        postedSelection = selectionChanges;
        changedAbovePosted = false;
        if (!q->viewport()->isVisible()) {
            // Hidden (a minimised window): nothing is painted, and showing paints it all.
            posted = true;
            return;
        }
        const QRect rect = NeededRect();
        postedFrom = buffer.Start();
        if (!rect.isEmpty() && rect.top() / lineHeight + first < buffer.RowCount())
            postedFrom = buffer.RowStart(first + rect.top() / lineHeight);
        else if (!rect.isEmpty())
            postedFrom = buffer.End();
        requested += rect;
        posted = true;
        if (now) {
            q->viewport()->repaint(rect.isEmpty() ? QRect() : rect);
        } else if (!rect.isEmpty()) {
            q->viewport()->update(rect);
        }
        if (rect.isEmpty()) {
            // Nothing to redraw after all (the text grew below the view): the frame is up to
            // date, and only the scroll bar follows, within its interval.
            if (!barTimer.isActive())
                barTimer.start(static_cast<int>(kBarMs));
            posted = false;
            paintScheduled = false;
            dirty = false;
        }
    }

    void InvalidateFrame() { shown.clear(); }

    // The frame a cached paint writes, when the painter's device is a 32-bit image under a plain
    // scale and translation; null bits otherwise.
    struct Target {
        FrameBits frame;
        QImage* image = nullptr;
        int ox = 0, oy = 0;  // the viewport's origin in the image
        qreal dpr = 1;
    };
    static Target TargetOf(QPainter& p) {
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

    // Paints slots [s0, s1) into the frame, whose clip the caller has set to them, with the ink
    // their neighbours lay over them.
    void ComposeSlots(const FrameBits& frame, int ox, int oy, int s0, int s1, int width) {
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

    // Cells whose ink reaches beyond them, laid over their neighbours once all are in place.
    struct SpilledCell {
        int x, y;
        const CellPicture* cell;
    };
    std::vector<SpilledCell> spills;

    // One row from the cell pictures; with `spillOnly`, only gathers the cells whose ink reaches
    // beyond them.
    void ComposeRow(const FrameBits& frame, Pos row, int ox, int y, int width, bool spillOnly) {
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
    bool PaintCached(QPainter& p, const QRegion& region) {
        Target t = TargetOf(p);
        const qreal dpr = t.image ? t.dpr : p.deviceTransform().m11();
        if (dpr <= 0 || lineHeight * dpr != std::floor(lineHeight * dpr) ||
            ascent * dpr != std::floor(ascent * dpr))
            return false;
        EnsureGrid(dpr);
        const QImage::Format format =
            t.image ? t.image->format() : QImage::Format_ARGB32_Premultiplied;
        if (!atlas.IsFor(&grid, format)) {
            atlas.Reset(
                &grid, format,
                [this](QPainter& painter, uint8_t b, uint8_t color, qreal glyphX, qreal top,
                       int left, int w) {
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
        const bool retained = t.image && q->viewport()->backingStore() &&
                              q->viewport()->backingStore()->paintDevice() == t.image;
        QImage scratch;
        if (!t.image) {
            scratch = QImage(std::max(1, width), std::max(1, height), format);
            t.frame.bits = reinterpret_cast<uint32_t*>(scratch.bits());
            t.frame.stride = scratch.bytesPerLine() / 4;
        }
        const QRect inFrame = QRect(t.ox, t.oy, width, height) &
                              (t.image ? t.image->rect() : QRect(0, 0, width, height));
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
        std::vector<Slot> want = WantedSlots();
        if (shown.size() != want.size())
            shown.assign(want.size(), Slot{});
        for (int i = 0; i < n; ++i) {
            if (lost.intersects(QRect(0, i * lineHeight, vp.width(), lineHeight)))
                shown[static_cast<size_t>(i)].row = kUnknown;
        }
        const Pos shift = ShiftSinceShown(want);
        std::vector<char> keep(static_cast<size_t>(n)), move(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            keep[static_cast<size_t>(i)] = CanReuse(want, i, 0);
            move[static_cast<size_t>(i)] =
                !keep[static_cast<size_t>(i)] && shift != 0 && CanReuse(want, i, shift);
        }
        // Whether all of slot i is to be flushed: only then may it be written directly.
        auto inRegion = [&](int i) {
            return (QRegion(QRect(0, i * lineHeight, vp.width(), lineHeight) & vp) - region)
                .isEmpty();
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
        std::vector<Slot> now(static_cast<size_t>(n));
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
            now[static_cast<size_t>(i)] = Slot{};
            lateRows = true;
            ++i;
        }
        shown = std::move(now);
        dirtyFrom = std::numeric_limits<Pos>::max();
        return true;
    }

    struct FrameGeometry {
        QSize image;
        int ox = 0, oy = 0;
        qreal dpr = 0;
        QImage::Format format = QImage::Format_Invalid;
        QSize viewport;
        bool operator==(const FrameGeometry&) const = default;
    };

    bool cached = true;
    CellGrid grid;
    CellAtlas atlas;
    QHash<qint64, QImage> controlImages;
    std::vector<Slot> shown;  // what each slot of the backing store shows
    FrameGeometry shownGeometry;
    // Lowest position whose text or colour changed since the last cached paint.
    Pos dirtyFrom = std::numeric_limits<Pos>::max();
    QRegion requested;  // asked for since the last paint
    bool posted = false;
    Pos postedFirst = 0, postedFrom = 0;
    bool changedAbovePosted = false;  // text changed above the part asked for
    uint64_t postedSelection = 0, selectionChanges = 0;
    bool lateRows = false;
    int64_t composedSlots = 0, composedRows = 0;

    void Touched(Pos from) {
        dirtyFrom = std::min(dirtyFrom, from);
        if (posted && from < postedFrom)
            changedAbovePosted = true;
    }

    std::pair<Pos, Pos> CopyRange() const {
        const Pos a = buffer.Clamp(userStart), b = buffer.Clamp(userEnd);
        if (a < b)
            return {a, b};
        return {buffer.Clamp(selStart), buffer.Clamp(selEnd)};
    }

    // The range as text/plain (the bytes as Latin-1) and as text/html with its colours.
    QMimeData* MimeData(Pos a, Pos b) const {
        const std::string text = buffer.Text(a, b);
        QString html = QStringLiteral("<html><body><pre style=\"font-family: '%1', monospace\">")
                           .arg(font.family().toHtmlEscaped());
        uint8_t open = 0;  // colour of the open span; 0 is black, the page's own colour
        Pos pos = a;
        for (const char ch : text) {
            const auto byte = static_cast<uint8_t>(ch);
            const uint8_t color = buffer.ColorAt(pos++);
            if (color != open) {
                if (open != 0)
                    html += QStringLiteral("</span>");
                if (color != 0) {
                    html += QStringLiteral("<span style=\"color: %1\">").arg(palette[color].name());
                }
                open = color;
            }
            if (byte == '<') {
                html += QStringLiteral("&lt;");
            } else if (byte == '>') {
                html += QStringLiteral("&gt;");
            } else if (byte == '&') {
                html += QStringLiteral("&amp;");
            } else if (byte == 127) {
                html += QChar(0x2421);
            } else if (byte < 32 && byte != kTab && byte != kLineFeed) {
                html += QChar(char16_t(0x2400 + byte));  // control pictures
            } else if (byte >= 128 && byte < 160) {
                html += QChar(0x00B7);
            } else {
                html += QChar(char16_t(byte));
            }
        }
        if (open != 0)
            html += QStringLiteral("</span>");
        html += QStringLiteral("</pre></body></html>");

        auto* mime = new QMimeData;
        mime->setText(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
        mime->setHtml(html);
        return mime;
    }

    // Lines a held drag scrolls per step: none inside the viewport, more the further the
    // pointer is beyond its top or bottom edge, never more than a page.
    Pos DragScrollStep(QPoint pt) const {
        const int height = viewport->height();
        const int beyond = pt.y() < 0 ? -pt.y() : pt.y() - (height - 1);
        if (beyond <= 0)
            return 0;
        const Pos lines = std::min<Pos>(1 + beyond / lineHeight, VisibleRows());
        return pt.y() < 0 ? -lines : lines;
    }

    void ExtendDrag(QPoint pt) {
        const Pos pos = HitTest(pt);
        userStart = std::min(userAnchor, pos);
        userEnd = std::max(userAnchor, pos);
        selStart = userStart;
        selEnd = userEnd;
        ++selectionChanges;
        RequestPaint();
    }

    void DragScrollTick() {
        const Pos step = DragScrollStep(dragPoint);
        // A release the pane never saw (the grab was taken away) ends the drag too.
        if (!dragging || step == 0 || !(QGuiApplication::mouseButtons() & Qt::LeftButton)) {
            dragScrollTimer.stop();
            return;
        }
        UserScroll(step);
        ExtendDrag(dragPoint);
    }
};

TextPane::TextPane(QWidget* parent) : QAbstractScrollArea(parent), d(new Impl(this)) {
    d->viewport = viewport();
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setAutoFillBackground(false);
    // The pane paints every pixel of the viewport itself: nothing beneath it needs painting.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    verticalScrollBar()->setSingleStep(1);
    d->frameTimer.setSingleShot(true);
    d->frameTimer.setTimerType(Qt::PreciseTimer);
    connect(&d->frameTimer, &QTimer::timeout, this, [this] { d->PostPaint(false); });
    d->barTimer.setSingleShot(true);
    connect(&d->barTimer, &QTimer::timeout, this, [this] { d->SyncScrollBar(); });
    d->dragScrollTimer.setInterval(kDragScrollMs);
    connect(&d->dragScrollTimer, &QTimer::timeout, this, [this] { d->DragScrollTick(); });
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (font().pointSizeF() > 0)
        fixed.setPointSizeF(font().pointSizeF());
    d->ApplyFont(fixed);
}

TextPane::~TextPane() {
    delete d;
}

void TextPane::SetSel(Pos start, Pos end) {
    const TextBuffer& b = d->buffer;
    if (start == -1) {
        start = end = b.End();
    } else if (end == -1) {
        end = b.End();
    }
    start = b.Clamp(start);
    end = b.Clamp(end);
    if (start > end)
        std::swap(start, end);
    d->selStart = start;
    d->selEnd = end;
}

void TextPane::GetSel(Pos& start, Pos& end) const {
    start = d->buffer.Clamp(d->selStart);
    end = d->buffer.Clamp(d->selEnd);
}

void TextPane::ReplaceSel(std::string_view bytes) {
    TextBuffer& b = d->buffer;
    const Pos start = b.Clamp(d->selStart);
    d->Touched(start);
    b.Replace(start, d->selEnd, bytes);
    if (b.End() == 0) {
        // Emptied: positions start again from 0, and so does everything that held one.
        d->selStart = d->selEnd = 0;
        d->userAnchor = d->userStart = d->userEnd = 0;
        d->first = 0;
        d->scrolledBack = false;
        ++d->selectionChanges;
    } else {
        d->selStart = d->selEnd = b.Clamp(start + static_cast<Pos>(bytes.size()));
    }
    d->RequestPaint();
}

std::string TextPane::GetSelText() const {
    return d->buffer.Text(d->selStart, d->selEnd);
}

void TextPane::GetUserSel(Pos& start, Pos& end) const {
    start = d->buffer.Clamp(d->userStart);
    end = d->buffer.Clamp(d->userEnd);
}

std::string TextPane::GetCopyText() const {
    const auto [a, b] = d->CopyRange();
    return d->buffer.Text(a, b);
}

void TextPane::SetFaceName(const QString& face) {
    // "Courier" is the terminal's face by name only: the substitutes fontconfig finds for it
    // are thin, and their braces read as parentheses. The desktop's fixed-width font stands in.
    const bool courier = face.compare(QStringLiteral("Courier"), Qt::CaseInsensitive) == 0;
    QFont f = courier ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont(face);
    f.setStyleHint(QFont::TypeWriter);
    if (!courier && !QFontInfo(f).fixedPitch()) {
        // The grid is monospace arithmetic: a proportional stand-in would not fit it.
        f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    }
    if (d->font.pointSizeF() > 0) {
        f.setPointSizeF(d->font.pointSizeF());
    } else if (d->font.pixelSize() > 0) {
        f.setPixelSize(d->font.pixelSize());
    }
    d->ApplyFont(f);
    setFont(d->font);
    d->RequestPaint();
}

void TextPane::SetSelColor(QColor color) {
    d->Touched(d->buffer.Clamp(d->selStart));
    d->buffer.SetColor(d->selStart, d->selEnd, d->ColorIndex(color));
    d->RequestPaint();
}

TextPane::Pos TextPane::LineLength() const {
    return d->buffer.End() - d->buffer.LastLineStart();
}

QRect TextPane::GetRect() const {
    const QRect vp = d->viewport->rect();
    return QRect(kMargin, 0, std::max(0, vp.width() - kMargin), vp.height());
}

QPoint TextPane::PosFromChar(Pos pos) const {
    d->Reconcile();
    const TextBuffer& b = d->buffer;
    pos = b.Clamp(pos);
    const Pos row = b.RowOf(pos);
    const int column = b.ColumnOf(pos);
    const Pos y = std::clamp<Pos>((row - d->first) * d->lineHeight, INT_MIN, INT_MAX);
    const auto at = static_cast<size_t>(std::clamp(column, 0, RowTable::kMaxColumns));
    return QPoint(d->columnX[at], static_cast<int>(y));
}

TextPane::Pos TextPane::GetLineCount() const {
    return d->buffer.RowCount();
}

TextPane::Pos TextPane::GetFirstVisibleLine() const {
    d->Reconcile();
    return d->first;
}

void TextPane::LineScroll(Pos lines) {
    d->Reconcile();
    d->first = std::clamp<Pos>(d->first + lines, 0, d->buffer.RowCount() - 1);
    d->RequestPaint();
}

bool TextPane::IsScrolledBack() const {
    return d->scrolledBack;
}

void TextPane::ScrollToEnd() {
    d->scrolledBack = false;
    d->Reconcile();
    d->first = std::max<Pos>(0, d->buffer.RowCount() - d->VisibleRows());
    d->SyncScrollBar();
    d->RequestPaint();
}

void TextPane::Copy() {
    const auto [a, b] = d->CopyRange();
    // What was copied becomes the selection, so that reading the selection next reads it.
    d->selStart = a;
    d->selEnd = b;
    QGuiApplication::clipboard()->setMimeData(d->MimeData(a, b));
}

void TextPane::UpdateNow() {
    if (!d->dirty)
        return;
    if (d->Now() - d->lastPaintMs >= d->FrameInterval()) {
        d->frameTimer.stop();
        d->PostPaint(true);
    } else {
        d->RequestPaint();
    }
}

void TextPane::SetHistoryLimit(Pos limit) {
    d->buffer.SetHistoryLimit(limit);
    d->RequestPaint();
}

TextPane::Pos TextPane::TextStart() const {
    return d->buffer.Start();
}
TextPane::Pos TextPane::TextEnd() const {
    return d->buffer.End();
}
std::string TextPane::TextRange(Pos start, Pos end) const {
    return d->buffer.Text(start, end);
}

QColor TextPane::ColorAt(Pos pos) const {
    const TextBuffer& b = d->buffer;
    if (pos < b.Start() || pos >= b.End())
        return QColor();
    return d->palette[b.ColorAt(pos)];
}

int TextPane::Columns() const {
    return d->buffer.Columns();
}
int64_t TextPane::PaintCount() const {
    return d->paintCount;
}
size_t TextPane::MemoryUse() const {
    return d->buffer.MemoryUse();
}
bool TextPane::LayoutIsConsistent() const {
    return d->buffer.LayoutIsConsistent();
}
void TextPane::SetCachedPainting(bool on) {
    d->cached = on;
    d->InvalidateFrame();
    viewport()->update();
}
int64_t TextPane::RowsDrawn() const {
    return d->composedRows;
}
void TextPane::SetFrameClock(std::function<int64_t()> clock) {
    d->frameClock = std::move(clock);
    d->lastPaintMs = INT64_MIN / 4;
    d->lastBarMs = INT64_MIN / 4;
}

void TextPane::paintEvent(QPaintEvent* event) {
    QElapsedTimer cost;
    cost.start();
    ++d->paintCount;
    d->lastPaintMs = d->Now();
    d->dirty = false;
    d->paintScheduled = false;
    d->posted = false;
    d->SyncScrollBarSoon();

    QPainter p(viewport());
    if (!d->cached || !d->PaintCached(p, event->region())) {
        d->PaintText(p);
        d->InvalidateFrame();
    }
    p.end();
    d->requested -= event->region();
    if (d->lateRows) {
        d->lateRows = false;
        d->RequestPaint();
    }
    d->lastPaintCostMs = (cost.nsecsElapsed() + 999999) / 1000000;  // whole milliseconds, up
}

void TextPane::setupViewport(QWidget* viewport) {
    QAbstractScrollArea::setupViewport(viewport);
    d->viewport = viewport;
}

void TextPane::hideEvent(QHideEvent* event) {
    // What the window shows meanwhile is not the pane's business: drawn afresh when shown.
    d->InvalidateFrame();
    QAbstractScrollArea::hideEvent(event);
}

void TextPane::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    d->Relayout();
    if (d->scrolledBack && d->EndInView())
        d->scrolledBack = false;
    d->SyncScrollBar();
}

void TextPane::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const Pos pos = d->HitTest(event->position().toPoint());
    if (!(event->modifiers() & Qt::ShiftModifier))
        d->userAnchor = pos;
    d->userStart = std::min(d->userAnchor, pos);
    d->userEnd = std::max(d->userAnchor, pos);
    d->selStart = d->userStart;
    d->selEnd = d->userEnd;
    d->dragging = true;
    d->dragPoint = event->position().toPoint();
    ++d->selectionChanges;
    d->RequestPaint();
}

void TextPane::mouseMoveEvent(QMouseEvent* event) {
    if (!d->dragging || !(event->buttons() & Qt::LeftButton))
        return;
    d->dragPoint = event->position().toPoint();
    if (const Pos step = d->DragScrollStep(d->dragPoint); step != 0) {
        if (!d->dragScrollTimer.isActive()) {
            d->UserScroll(step);
            d->dragScrollTimer.start();
        }
    } else {
        d->dragScrollTimer.stop();
    }
    d->ExtendDrag(d->dragPoint);
}

void TextPane::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && d->dragging) {
        d->dragging = false;
        d->dragScrollTimer.stop();
        // The X11 habit: what is selected can be pasted elsewhere with the middle button.
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard->supportsSelection() && d->userStart < d->userEnd)
            clipboard->setMimeData(
                d->MimeData(d->buffer.Clamp(d->userStart), d->buffer.Clamp(d->userEnd)),
                QClipboard::Selection);
    }
    QAbstractScrollArea::mouseReleaseEvent(event);
}

void TextPane::scrollContentsBy(int, int) {
    // The value counts rows as they stood when the bar was set; rows dropped since then
    // have moved the text it points at.
    d->first = verticalScrollBar()->value();
    d->rowsDroppedSeen = d->barRowsDropped;
    d->Reconcile();
    // Only the user moves the bar with its signals on; the pane sets it with them blocked.
    d->scrolledBack = !d->EndInView();
    d->dirty = true;
    d->PostPaint(false);
}
