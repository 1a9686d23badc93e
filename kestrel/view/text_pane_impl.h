// SPDX-License-Identifier: MIT
// The pane's insides, shared by its files: the text and the view's place in it, the font and
// grid, the paint pacing, and the retained frame. text_pane.cpp has Qt's events and the public
// operations, text_pane_layout.cpp scrolling, selection and the frames asked for,
// text_pane_glyphs.cpp the text path and the cells' ink, text_pane_frame.cpp the cached path.
#pragma once

#include <QFont>
#include <QHash>
#include <QImage>
#include <QPoint>
#include <QRawFont>
#include <QRegion>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "cell_atlas.h"
#include "frame_plan.h"
#include "paint_pacing.h"
#include "text_buffer.h"
#include "text_pane.h"

class QMimeData;
class QPainter;

struct TextPane::Impl {
    static constexpr int kMargin = 2;
    // How often a drag held beyond the edge scrolls on.
    static constexpr int kDragScrollMs = 50;
    static constexpr uint8_t kTab = 9;
    static constexpr uint8_t kLineFeed = 10;
    static inline const QColor kHighlight{173, 214, 255};

    // Bytes that get a drawn symbol instead of a font glyph: every control byte but TAB and LF.
    static bool IsControl(uint8_t b) {
        return (b < 32 && b != kTab && b != kLineFeed) || (b >= 127 && b < 160);
    }

    // The Latin-1 character of a byte, as the font draws it.
    static QChar GlyphOf(uint8_t b) {
        // The soft hyphen is invisible in running text; here every byte must be seen.
        return b == 0xAD ? QChar('-') : QChar(char16_t(b));
    }

    explicit Impl(TextPane* pane);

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

    PaintPacer pacer;

    // The retained frame: what each slot of the backing store shows, and what changed since.
    bool cached = true;
    CellGrid grid;
    CellAtlas atlas;
    QHash<qint64, QImage> controlImages;
    std::vector<RowSlot> shown;
    struct FrameGeometry {
        QSize image;
        int ox = 0, oy = 0;
        qreal dpr = 0;
        QImage::Format format = QImage::Format_Invalid;
        QSize viewport;
        bool operator==(const FrameGeometry&) const = default;
    };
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

    uint8_t ColorIndex(const QColor& color) {
        // Twice a byte: the same colours come again and again, bit for bit.
        for (size_t i = 0; i < palette.size(); ++i) {
            if (std::memcmp(&palette[i], &color, sizeof(QColor)) == 0) {
                return static_cast<uint8_t>(i);
            }
        }
        return AddColor(color);
    }

    // Several times a byte: the frame asked for may already cover the change.
    void RequestPaint() {
        pacer.MarkDirty();
        if (posted) {
            // Asked for already: again only if the paint asked for no longer covers the change.
            if (first != postedFirst || changedAbovePosted || selectionChanges != postedSelection)
                PostPaint(false);
            return;
        }
        pacer.ScheduleFrame();
    }

    void Touched(Pos from) {
        dirtyFrom = std::min(dirtyFrom, from);
        if (posted && from < postedFrom)
            changedAbovePosted = true;
    }

    qreal X(int column) const { return kMargin + column * charWidth; }

    // The user's selection within [start, end), empty as (0, 0).
    std::pair<Pos, Pos> SelectionIn(Pos start, Pos end) const {
        const Pos a = std::max(userStart, start), b = std::min(userEnd, end);
        return a < b ? std::pair<Pos, Pos>{a, b} : std::pair<Pos, Pos>{0, 0};
    }

    // text_pane_layout.cpp
    uint8_t AddColor(const QColor& color);
    void UserScroll(Pos lines);
    void SyncScrollBarSoon();
    void SyncScrollBar();
    void ApplyFont(const QFont& f);
    void Relayout();
    Pos HitTest(QPoint pt);
    QRect NeededRect() const;
    void PostPaint(bool now);
    void InvalidateFrame() { shown.clear(); }
    std::pair<Pos, Pos> CopyRange() const;
    QMimeData* MimeData(Pos a, Pos b) const;
    Pos DragScrollStep(QPoint pt) const;
    void ExtendDrag(QPoint pt);
    void DragScrollTick();

    // text_pane_glyphs.cpp
    void EnsureGrid(qreal dpr);
    CellGrid::Placements Placements(qreal dpr) const;
    const QImage& ControlImage(uint8_t b, uint8_t color, int width);
    void DrawInk(QPainter& p, uint8_t b, uint8_t color, qreal glyphX, qreal top, int left,
                 int width, bool batch);
    void PaintRowText(QPainter& p, Pos row, int y);
    void DrawGlyphs(QPainter& p);
    void PaintText(QPainter& p);
    // The glyphs of one paint, gathered by colour and drawn at the end in one run each: the
    // font is fixed-pitch, so a cell's glyph goes where its column says, with no shaping.
    struct GlyphBatch {
        QList<quint32> glyphs;
        QList<QPointF> positions;
    };
    std::vector<GlyphBatch> batches;

    // text_pane_frame.cpp
    RowSlot Wanted(int slot) const;
    int SlotCount() const;
    std::vector<RowSlot> WantedSlots() const;
    void ComposeSlots(const FrameBits& frame, int ox, int oy, int s0, int s1, int width);
    void ComposeRow(const FrameBits& frame, Pos row, int ox, int y, int width, bool spillOnly);
    bool PaintCached(QPainter& p, const QRegion& region);
    // Cells whose ink reaches beyond them, laid over their neighbours once all are in place.
    struct SpilledCell {
        int x, y;
        const CellPicture* cell;
    };
    std::vector<SpilledCell> spills;
};
