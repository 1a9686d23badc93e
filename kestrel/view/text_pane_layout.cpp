// SPDX-License-Identifier: MIT
// The pane's view of its text: the font and the columns, where the view stands and the scroll bar,
// hit testing and the drag, the frames asked for, and what Copy takes.
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMimeData>
#include <QScrollBar>
#include <QSignalBlocker>

#include <climits>
#include <cmath>

#include "clipboard_html.h"
#include "text_pane_impl.h"

TextPane::Impl::Impl(TextPane* pane)
    : q(pane),
      buffer(kHistoryLimit),
      pacer(
          pane, kFrameMs, [this] { PostPaint(false); }, [this] { SyncScrollBar(); }) {}

uint8_t TextPane::Impl::AddColor(const QColor& color) {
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

// A scroll of the user's (a drag held past an edge): away from the end it holds the view.
void TextPane::Impl::UserScroll(Pos lines) {
    q->LineScroll(lines);
    scrolledBack = !EndInView();
}

void TextPane::Impl::SyncScrollBarSoon() {
    Reconcile();
    pacer.SyncBarSoon();
}

void TextPane::Impl::SyncScrollBar() {
    pacer.BarSynced();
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

void TextPane::Impl::ApplyFont(const QFont& f) {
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
        const QList<quint32> found = rawFont.glyphIndexesForString(QString(GlyphOf(uint8_t(b))));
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

void TextPane::Impl::Relayout() {
    const int columns = std::clamp(static_cast<int>((q->viewport()->width() - kMargin) / charWidth),
                                   1, RowTable::kMaxColumns);
    if (columns == buffer.Columns())
        return;
    Reconcile();
    const Pos anchor = buffer.RowStart(first);
    buffer.SetColumns(columns);
    first = buffer.RowOf(anchor);
    RequestPaint();
}

TextPane::Pos TextPane::Impl::HitTest(QPoint pt) {
    Reconcile();
    const int y = pt.y();
    const Pos rowOffset = y >= 0 ? y / lineHeight : -((-y + lineHeight - 1) / lineHeight);
    const Pos row = std::clamp<Pos>(first + rowOffset, 0, buffer.RowCount() - 1);
    return buffer.PosNearColumn(row, (pt.x() - kMargin) / charWidth);
}

// The part of the viewport a paint must redraw: from the first slot that cannot keep its
// pixels to the bottom, where text grows. All of it on the text path.
QRect TextPane::Impl::NeededRect() const {
    const QRect all = q->viewport()->rect();
    if (!cached || shown.empty())
        return all;
    const FramePlan plan = PlanFrame(WantedSlots(), shown, dirtyFrom);
    const int i = plan.FirstDrawn();
    if (i == static_cast<int>(plan.steps.size()))
        return QRect();
    return QRect(0, i * lineHeight, all.width(), all.height() - i * lineHeight);
}

// Asks Qt for the paint that brings the frame up to date, remembering what was asked for:
// the rest of any paint is Qt's own (an expose), which the frame's pixels do not survive.
void TextPane::Impl::PostPaint(bool now) {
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
        pacer.NothingToDraw();
        posted = false;
    }
}

std::pair<TextPane::Pos, TextPane::Pos> TextPane::Impl::CopyRange() const {
    const Pos a = buffer.Clamp(userStart), b = buffer.Clamp(userEnd);
    if (a < b)
        return {a, b};
    return {buffer.Clamp(selStart), buffer.Clamp(selEnd)};
}

// The range as text/plain (the bytes as Latin-1) and as text/html with its colours.
QMimeData* TextPane::Impl::MimeData(Pos a, Pos b) const {
    const std::string text = buffer.Text(a, b);
    std::vector<uint8_t> colors;
    colors.reserve(text.size());
    buffer.ForEachSpan(a, b, [&](const uint8_t*, const uint8_t* spanColors, size_t n) {
        colors.insert(colors.end(), spanColors, spanColors + n);
    });
    auto* mime = new QMimeData;
    mime->setText(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    mime->setHtml(ClipboardHtml(text, colors, palette, font.family()));
    return mime;
}

// Lines a held drag scrolls per step: none inside the viewport, more the further the
// pointer is beyond its top or bottom edge, never more than a page.
TextPane::Pos TextPane::Impl::DragScrollStep(QPoint pt) const {
    const int height = viewport->height();
    const int beyond = pt.y() < 0 ? -pt.y() : pt.y() - (height - 1);
    if (beyond <= 0)
        return 0;
    const Pos lines = std::min<Pos>(1 + beyond / lineHeight, VisibleRows());
    return pt.y() < 0 ? -lines : lines;
}

void TextPane::Impl::ExtendDrag(QPoint pt) {
    const Pos pos = HitTest(pt);
    userStart = std::min(userAnchor, pos);
    userEnd = std::max(userAnchor, pos);
    selStart = userStart;
    selEnd = userEnd;
    ++selectionChanges;
    RequestPaint();
}

void TextPane::Impl::DragScrollTick() {
    const Pos step = DragScrollStep(dragPoint);
    // A release the pane never saw (the grab was taken away) ends the drag too.
    if (!dragging || step == 0 || !(QGuiApplication::mouseButtons() & Qt::LeftButton)) {
        dragScrollTimer.stop();
        return;
    }
    UserScroll(step);
    ExtendDrag(dragPoint);
}
