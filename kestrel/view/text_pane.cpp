#include "text_pane.h"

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
#include <QPainter>
#include <QPixmap>
#include <QRawFont>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "text_buffer.h"

namespace {

constexpr int kMargin = 2;
constexpr uint8_t kTab = 9;
constexpr uint8_t kLineFeed = 10;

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
    TextBuffer buffer;

    // The selection the view works with.
    Pos selStart = 0, selEnd = 0;
    // The user's selection (mouse), shown highlighted.
    Pos userAnchor = 0, userStart = 0, userEnd = 0;
    bool dragging = false;

    Pos first = 0;  // first visible row
    Pos rowsDroppedSeen = 0;
    Pos barRowsDropped = 0;  // rows dropped when the scroll bar was last set: its value's frame

    QFont font;
    QRawFont rawFont;  // the font's own glyphs, for drawing without shaping
    std::array<quint32, 256> glyphOf{};  // each byte's glyph in rawFont, 0 when it has none
    qreal charWidth = 8;
    int lineHeight = 16;
    int ascent = 12;
    QHash<int, QPixmap> symbols;  // byte | colour << 8
    std::vector<QColor> palette{QColor(0, 0, 0), QColor(255, 0, 0)};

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

    int VisibleRows() const {
        return std::max(1, q->viewport()->height() / lineHeight);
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
        if (paintScheduled)
            return;
        paintScheduled = true;
        const int64_t elapsed = Now() - lastPaintMs;
        const int64_t interval = FrameInterval();
        if (elapsed >= interval) {
            q->viewport()->update();
        } else {
            frameTimer.start(static_cast<int>(interval - elapsed));
        }
    }

    // The scroll bar follows the painted rows at most every kBarMs while text streams in (its
    // own painting costs about as much as a frame of text), and once more when it pauses.
    static constexpr int64_t kBarMs = 100;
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
        for (int b = 0; b < 256; ++b) {
            glyphOf[size_t(b)] = 0;
            if (!rawFont.isValid() || IsControl(uint8_t(b)) || b == kTab || b == kLineFeed)
                continue;
            const QList<quint32> found = rawFont.glyphIndexesForString(QString(GlyphOf(uint8_t(b))));
            if (found.size() == 1)
                glyphOf[size_t(b)] = found[0];
        }
        symbols.clear();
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

    qreal X(int column) const {
        return kMargin + column * charWidth;
    }

    Pos HitTest(QPoint pt) {
        Reconcile();
        const int y = pt.y();
        const Pos rowOffset = y >= 0 ? y / lineHeight : -((-y + lineHeight - 1) / lineHeight);
        const Pos row = std::clamp<Pos>(first + rowOffset, 0, buffer.RowCount() - 1);
        return buffer.PosNearColumn(row, (pt.x() - kMargin) / charWidth);
    }

    // A control byte as a one-cell tinted box with its two hexadecimal digits stacked.
    const QPixmap& Symbol(uint8_t b, uint8_t color) {
        const int key = b | color << 8;
        auto it = symbols.find(key);
        if (it != symbols.end())
            return *it;
        const int w = std::max(3, static_cast<int>(std::floor(charWidth)));
        QPixmap pm(w, lineHeight);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        QColor tint = palette[color];
        tint.setAlpha(40);
        p.fillRect(QRect(0, 1, w, lineHeight - 2), tint);
        QFont small = font;
        small.setPixelSize(std::max(5, (lineHeight - 2) / 2 + 1));
        small.setStretch(QFont::Condensed);
        p.setFont(small);
        p.setPen(palette[color]);
        static const char kHex[] = "0123456789ABCDEF";
        const int half = (lineHeight - 2) / 2;
        p.drawText(QRect(0, 1, w, half), Qt::AlignCenter, QString(QChar(kHex[b >> 4])));
        p.drawText(QRect(0, 1 + half, w, half), Qt::AlignCenter, QString(QChar(kHex[b & 15])));
        p.end();
        return *symbols.insert(key, pm);
    }

    // The glyphs of one paint, gathered by colour and drawn at the end in one run each: the
    // font is fixed-pitch, so a cell's glyph goes where its column says, with no shaping.
    struct GlyphBatch {
        QList<quint32> glyphs;
        QList<QPointF> positions;
    };
    std::vector<GlyphBatch> batches;

    void PaintRow(QPainter& p, Pos row, int y) {
        const Pos start = buffer.RowStart(row);
        const Pos end = buffer.RowEnd(row);
        const bool anySelected = userStart < userEnd && userStart < end && userEnd > start;
        const QColor highlight(173, 214, 255);
        const qreal baseline = y + ascent;
        int column = 0;
        for (Pos pos = start; pos < end; ++pos) {
            const uint8_t b = buffer.ByteAt(pos);
            const uint8_t color = buffer.ColorAt(pos);
            const int w = buffer.CellWidth(b, column);
            if (anySelected && pos >= userStart && pos < userEnd) {
                p.fillRect(QRectF(X(column), y, std::max(w, 1) * charWidth, lineHeight), highlight);
            }
            if (b == kTab || b == kLineFeed) {
                // Nothing drawn: the cells are blank.
            } else if (IsControl(b)) {
                p.drawPixmap(QPointF(X(column), y), Symbol(b, color));
            } else if (const quint32 glyph = glyphOf[b]; glyph != 0) {
                if (batches.size() <= color)
                    batches.resize(size_t{color} + 1);
                batches[color].glyphs.append(glyph);
                batches[color].positions.append(QPointF(X(column), baseline));
            } else {
                // Not in the font itself: drawn as text, which finds it in another font.
                p.setPen(palette[color]);
                p.drawText(QPointF(X(column), baseline), QString(GlyphOf(b)));
            }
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

    std::pair<Pos, Pos> CopyRange() const {
        const Pos a = buffer.Clamp(userStart), b = buffer.Clamp(userEnd);
        if (a < b)
            return {a, b};
        return {buffer.Clamp(selStart), buffer.Clamp(selEnd)};
    }
};

TextPane::TextPane(QWidget* parent) : QAbstractScrollArea(parent), d(new Impl(this)) {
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
    connect(&d->frameTimer, &QTimer::timeout, viewport(), qOverload<>(&QWidget::update));
    d->barTimer.setSingleShot(true);
    connect(&d->barTimer, &QTimer::timeout, this, [this] { d->SyncScrollBar(); });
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
    b.Replace(start, d->selEnd, bytes);
    if (b.End() == 0) {
        // Emptied: positions start again from 0, and so does everything that held one.
        d->selStart = d->selEnd = 0;
        d->userAnchor = d->userStart = d->userEnd = 0;
        d->first = 0;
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
    QFont f(face);
    f.setStyleHint(QFont::TypeWriter);
    if (d->font.pointSizeF() > 0) {
        f.setPointSizeF(d->font.pointSizeF());
    } else if (d->font.pixelSize() > 0) {
        f.setPixelSize(d->font.pixelSize());
    }
    if (!QFontInfo(f).fixedPitch()) {
        // The grid is monospace arithmetic: a proportional stand-in would not fit it.
        QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        if (d->font.pointSizeF() > 0) {
            fixed.setPointSizeF(d->font.pointSizeF());
        } else if (d->font.pixelSize() > 0) {
            fixed.setPixelSize(d->font.pixelSize());
        }
        f = fixed;
    }
    d->ApplyFont(f);
    setFont(d->font);
    d->RequestPaint();
}

void TextPane::SetSelColor(QColor color) {
    d->buffer.SetColor(d->selStart, d->selEnd, d->ColorIndex(color));
    d->RequestPaint();
}

TextPane::Pos TextPane::LineLength() const {
    return d->buffer.End() - d->buffer.LastLineStart();
}

QRect TextPane::GetRect() const {
    const QRect vp = viewport()->rect();
    return QRect(kMargin, 0, std::max(0, vp.width() - kMargin), vp.height());
}

QPoint TextPane::PosFromChar(Pos pos) const {
    d->Reconcile();
    const TextBuffer& b = d->buffer;
    pos = b.Clamp(pos);
    const Pos row = b.RowOf(pos);
    const int column = b.ColumnOf(pos);
    const Pos y = std::clamp<Pos>((row - d->first) * d->lineHeight, INT_MIN, INT_MAX);
    return QPoint(static_cast<int>(d->X(column) + 0.5), static_cast<int>(y));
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

void TextPane::Copy() {
    const auto [a, b] = d->CopyRange();
    // What was copied becomes the selection, so that reading the selection next reads it.
    d->selStart = a;
    d->selEnd = b;
    const std::string text = d->buffer.Text(a, b);
    QString html = QStringLiteral("<html><body><pre style=\"font-family: '%1', monospace\">")
                       .arg(d->font.family().toHtmlEscaped());
    uint8_t open = 0;  // colour of the open span; 0 is black, the page's own colour
    Pos pos = a;
    for (const char ch : text) {
        const auto byte = static_cast<uint8_t>(ch);
        const uint8_t color = d->buffer.ColorAt(pos++);
        if (color != open) {
            if (open != 0)
                html += QStringLiteral("</span>");
            if (color != 0) {
                html += QStringLiteral("<span style=\"color: %1\">").arg(d->palette[color].name());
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
    QGuiApplication::clipboard()->setMimeData(mime);
}

void TextPane::UpdateNow() {
    if (!d->dirty)
        return;
    if (d->Now() - d->lastPaintMs >= d->FrameInterval()) {
        d->frameTimer.stop();
        viewport()->repaint();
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
void TextPane::SetFrameClock(std::function<int64_t()> clock) {
    d->frameClock = std::move(clock);
    d->lastPaintMs = INT64_MIN / 4;
    d->lastBarMs = INT64_MIN / 4;
}

void TextPane::paintEvent(QPaintEvent*) {
    QElapsedTimer cost;
    cost.start();
    ++d->paintCount;
    d->lastPaintMs = d->Now();
    d->dirty = false;
    d->paintScheduled = false;
    d->SyncScrollBarSoon();

    QPainter p(viewport());
    p.fillRect(viewport()->rect(), Qt::white);
    p.setFont(d->font);
    const int height = viewport()->height();
    const Pos rows = d->buffer.RowCount();
    int y = 0;
    for (Pos row = d->first; row < rows && y < height; ++row, y += d->lineHeight) {
        d->PaintRow(p, row, y);
    }
    d->DrawGlyphs(p);
    p.end();
    d->lastPaintCostMs = (cost.nsecsElapsed() + 999999) / 1000000;  // whole milliseconds, up
}

void TextPane::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    d->Relayout();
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
    d->RequestPaint();
}

void TextPane::mouseMoveEvent(QMouseEvent* event) {
    if (!d->dragging || !(event->buttons() & Qt::LeftButton))
        return;
    const QPoint pt = event->position().toPoint();
    if (pt.y() < 0) {
        LineScroll(-1);
    } else if (pt.y() >= viewport()->height()) {
        LineScroll(1);
    }
    const Pos pos = d->HitTest(pt);
    d->userStart = std::min(d->userAnchor, pos);
    d->userEnd = std::max(d->userAnchor, pos);
    d->selStart = d->userStart;
    d->selEnd = d->userEnd;
    d->RequestPaint();
}

void TextPane::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        d->dragging = false;
    QAbstractScrollArea::mouseReleaseEvent(event);
}

void TextPane::scrollContentsBy(int, int) {
    // The value counts rows as they stood when the bar was set; rows dropped since then
    // have moved the text it points at.
    d->first = verticalScrollBar()->value();
    d->rowsDroppedSeen = d->barRowsDropped;
    d->Reconcile();
    viewport()->update();
}
