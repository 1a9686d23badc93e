// SPDX-License-Identifier: MIT
// The pane's widget: Qt's events and the operations the view drives it through. What they work
// on is TextPane::Impl (text_pane_impl.h).
#include "text_pane.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <climits>

#include "text_pane_impl.h"

// Ties a text buffer to a scrolling Qt widget. Callers edit and colour through one selection
// (selStart, selEnd); the mouse keeps a second (userAnchor, userStart, userEnd) and copies it into
// the first. Edits call Touched before the buffer changes and RequestPaint after it, and
// paintEvent later draws from the cached frame or afresh. The buffer drops its oldest rows and
// bytes as it grows, so held positions are clamped when used, and Reconcile runs before the first
// visible row is relied on.
TextPane::TextPane(QWidget* parent) : QAbstractScrollArea(parent), d(new Impl(this)) {
    d->viewport = viewport();
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setAutoFillBackground(false);
    // The pane paints every pixel of the viewport itself: nothing beneath it needs painting.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    // The bar's value is a row number, so one step is one row.
    verticalScrollBar()->setSingleStep(1);
    d->dragScrollTimer.setInterval(Impl::kDragScrollMs);
    connect(&d->dragScrollTimer, &QTimer::timeout, this, [this] { d->DragScrollTick(); });
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Qt gives -1 here for a font sized in pixels; the system font then keeps its own size.
    if (font().pointSizeF() > 0)
        fixed.setPointSizeF(font().pointSizeF());
    d->ApplyFont(fixed);
}

TextPane::~TextPane() {
    delete d;
}

// A start of -1 means an empty selection at the end, whatever end says; an end of -1 means up to
// the end. With text 0 to 10, (-1, 3) gives 10, 10, (4, -1) gives 4, 10 and (8, 2) gives 2, 8.
void TextPane::SetSel(Pos start, Pos end) {
    const TextBuffer& b = d->buffer;
    // Tested before clamping, which would turn -1 into the first kept position.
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
    // Dropped history may have passed the stored positions: with 100 stored and the text now
    // starting at 500, this answers 500.
    start = d->buffer.Clamp(d->selStart);
    end = d->buffer.Clamp(d->selEnd);
}

// Leaves an empty selection after the new bytes: "abc" over 10 to 14 leaves both ends at 13. The
// user's selection keeps its positions unless the text becomes empty.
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
        // Replace may itself drop history past this point, hence the clamp against the new bounds.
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
    // QFontInfo describes the font actually found, which may differ from the face asked for.
    if (!courier && !QFontInfo(f).fixedPitch()) {
        // The grid is monospace arithmetic: a proportional stand-in would not fit it.
        f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    }
    // A new face keeps the current size, in whichever unit it was set.
    if (d->font.pointSizeF() > 0) {
        f.setPointSizeF(d->font.pointSizeF());
    } else if (d->font.pixelSize() > 0) {
        f.setPixelSize(d->font.pixelSize());
    }
    d->ApplyFont(f);
    setFont(d->font);
    d->RequestPaint();
}

// Colours only bytes already in the buffer. ReplaceSel writes colour 0 and empties the selection,
// so new text must be selected again first.
void TextPane::SetSelColor(QColor color) {
    d->Touched(d->buffer.Clamp(d->selStart));
    d->buffer.SetColor(d->selStart, d->selEnd, d->ColorIndex(color));
    d->RequestPaint();
}

// Length of the last logical line, not of a visual row: 3 for "ab", a line feed and "cde", and 0
// just after a line feed.
TextPane::Pos TextPane::LineLength() const {
    return d->buffer.End() - d->buffer.LastLineStart();
}

QRect TextPane::GetRect() const {
    const QRect vp = d->viewport->rect();
    return QRect(Impl::kMargin, 0, std::max(0, vp.width() - Impl::kMargin), vp.height());
}

QPoint TextPane::PosFromChar(Pos pos) const {
    d->Reconcile();
    const TextBuffer& b = d->buffer;
    pos = b.Clamp(pos);
    const Pos row = b.RowOf(pos);
    const int column = b.ColumnOf(pos);
    // Rows above the first visible one give a negative y. The product is 64-bit and can pass the
    // int range in a long history: at 16 pixels a row, that takes about 134 million rows.
    const Pos y = std::clamp<Pos>((row - d->first) * d->lineHeight, INT_MIN, INT_MAX);
    // The column after a full row's last cell equals the row's width, so kMaxColumns itself is a
    // valid index.
    const auto at = static_cast<size_t>(std::clamp(column, 0, RowTable::kMaxColumns));
    return QPoint(d->columnX[at], static_cast<int>(y));
}

// Counts visual rows: 85 plain characters at 80 columns are 2, and empty text is 1.
TextPane::Pos TextPane::GetLineCount() const {
    return d->buffer.RowCount();
}

TextPane::Pos TextPane::GetFirstVisibleLine() const {
    d->Reconcile();
    return d->first;
}

void TextPane::LineScroll(Pos lines) {
    d->Reconcile();
    // The last row may become the top one, so this can scroll further than ScrollToEnd does.
    d->first = std::clamp<Pos>(d->first + lines, 0, d->buffer.RowCount() - 1);
    d->RequestPaint();
}

bool TextPane::IsScrolledBack() const {
    return d->scrolledBack;
}

void TextPane::ScrollToEnd() {
    d->scrolledBack = false;
    d->Reconcile();
    // With 100 rows and 30 visible the top row is 70; text shorter than the view starts at 0.
    d->first = std::max<Pos>(0, d->buffer.RowCount() - d->VisibleRows());
    d->SyncScrollBar();
    d->RequestPaint();
}

void TextPane::Copy() {
    const auto [a, b] = d->CopyRange();
    // What was copied becomes the selection, so that reading the selection next reads it.
    d->selStart = a;
    d->selEnd = b;
    // The clipboard takes ownership of the data object.
    QGuiApplication::clipboard()->setMimeData(d->MimeData(a, b));
}

void TextPane::UpdateNow() {
    if (!d->pacer.Dirty())
        return;
    // A frame that is due is posted at once and replaces the one the timer was waiting for.
    if (d->pacer.FrameDue()) {
        d->pacer.CancelTimer();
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
    // The buffer's own lookup has no bounds check, and End() is already past the last byte.
    // Outside the text the answer is an invalid QColor.
    if (pos < b.Start() || pos >= b.End())
        return QColor();
    return d->palette[b.ColorAt(pos)];
}

int TextPane::Columns() const {
    return d->buffer.Columns();
}
int64_t TextPane::PaintCount() const {
    return d->pacer.PaintCount();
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
    d->pacer.SetClock(std::move(clock));
}

void TextPane::paintEvent(QPaintEvent* event) {
    QElapsedTimer cost;
    cost.start();
    d->pacer.PaintStarts();
    d->posted = false;
    d->SyncScrollBarSoon();

    QPainter p(viewport());
    if (!d->cached || !d->PaintCached(p, event->region())) {
        d->PaintText(p);
        // The cached frame had no part in this drawing, so the next paint must not build on it.
        d->InvalidateFrame();
    }
    p.end();
    // Only what this event covered is settled; the rest of the requested region stays outstanding.
    d->requested -= event->region();
    if (d->lateRows) {
        d->lateRows = false;
        d->RequestPaint();
    }
    d->pacer.PaintEnds(cost.nsecsElapsed());
}

// Keeps d->viewport current if the viewport is replaced. The base constructor cannot reach this
// override, so our constructor stores the first viewport itself.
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
    // A taller view or a new wrap can bring the end into view, which ends the scrolled-back state;
    // a resize never starts it.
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
    // With Shift the old anchor stays: anchor 20 and a click at 12 select 12 to 20, and a drag
    // goes on pivoting at 20.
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
        // The first step is taken at once and the timer makes the later ones, so extra mouse moves
        // do not speed up the scrolling.
        if (!d->dragScrollTimer.isActive()) {
            d->UserScroll(step);
            d->dragScrollTimer.start();
        }
    } else {
        d->dragScrollTimer.stop();
    }
    // Comes after any scrolling, so the selection extends to the text now under the pointer.
    d->ExtendDrag(d->dragPoint);
}

void TextPane::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && d->dragging) {
        d->dragging = false;
        d->dragScrollTimer.stop();
        // The X11 habit: what is selected can be pasted elsewhere with the middle button.
        QClipboard* clipboard = QGuiApplication::clipboard();
        // An empty selection, such as a plain click, leaves the earlier selection clipboard alone.
        if (clipboard->supportsSelection() && d->userStart < d->userEnd)
            clipboard->setMimeData(
                d->MimeData(d->buffer.Clamp(d->userStart), d->buffer.Clamp(d->userEnd)),
                QClipboard::Selection);
    }
    QAbstractScrollArea::mouseReleaseEvent(event);
}

// The deltas are ignored, as the bar's value gives the row outright.
void TextPane::scrollContentsBy(int, int) {
    // The value counts rows as they stood when the bar was set; rows dropped since then
    // have moved the text it points at.
    d->first = verticalScrollBar()->value();
    // Goes back to the drop count that belongs to the bar's value, so that Reconcile allows for
    // rows dropped since.
    d->rowsDroppedSeen = d->barRowsDropped;
    d->Reconcile();
    // Only the user moves the bar with its signals on; the pane sets it with them blocked.
    d->scrolledBack = !d->EndInView();
    d->pacer.MarkDirty();
    d->PostPaint(false);
}
