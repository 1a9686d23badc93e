// SPDX-License-Identifier: MIT
// The terminal pane: a read-only text surface of our own over a bounded buffer of lines, with
// black characters and red codes, soft wrapping computed from the width, and painting of the
// visible lines only. CTerminalView drives it through exactly these operations.
#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QPoint>
#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class TextPane : public QAbstractScrollArea {
    Q_OBJECT

public:
    // A character position: 64-bit, so a day-long capture never wraps it. Positions count
    // from the first character ever written; dropped history keeps its offset.
    using Pos = int64_t;

    explicit TextPane(QWidget* parent = nullptr);
    ~TextPane() override;

    // select: (-1, -1) puts the caret at the end of the text, (0, -1) selects all text; a
    // range past the end stops at the end; a position before the start of the kept text
    // counts as that start.
    void SetSel(Pos start, Pos end);
    void GetSel(Pos& start, Pos& end) const;

    // replace selection: the bytes (one position each) take the selection's place and the
    // caret stands after them. Written characters are black until coloured. Once the text is
    // empty (Erase All), positions start again from 0.
    void ReplaceSel(std::string_view bytes);

    // read selection: the selected bytes, one per position.
    std::string GetSelText() const;

    // The user's selection, made with the mouse, is kept apart from the selection above, which
    // the view moves with every byte: a press or drag sets both, SetSel only the latter. Copy
    // and GetCopyText take the user's selection while it is not empty, else the one above.
    void GetUserSel(Pos& start, Pos& end) const;
    std::string GetCopyText() const;

    // face: all text in that face, size unchanged; falls back to the system's fixed-width
    // font when the face is not installed.
    void SetFaceName(const QString& face);

    // colour of the selected characters: black or red.
    void SetSelColor(QColor color);

    // line length: characters on the last line of the text (since its last line feed).
    Pos LineLength() const;

    // formatting rectangle, in client coordinates.
    QRect GetRect() const;

    // client coordinates of the upper-left corner of the character at pos.
    QPoint PosFromChar(Pos pos) const;

    // visual (wrapped) line count and first visible line, numbered from 0.
    Pos GetLineCount() const;
    Pos GetFirstVisibleLine() const;

    // scroll: positive moves the text up by that many visual lines.
    void LineScroll(Pos lines);

    // The user has scrolled (scroll bar, wheel) so that the end of the text is out of view:
    // output arriving meanwhile is to leave the view where it is. It ends when the user comes
    // back to the end, by the scroll bar or ScrollToEnd, when the end comes into view as the
    // pane grows, and when the text is emptied.
    bool IsScrolledBack() const;
    // The last page of the text in view, and scrolled back no more.
    void ScrollToEnd();

    // copy: the selection to the clipboard as text/plain (the bytes as Latin-1) and as
    // text/html with its colours. The copied range (the user's selection while there is one)
    // becomes the selection, so GetSelText right after reads what was copied.
    void Copy();

    // repaint now: what the user sees is brought up to date, at most once per display frame.
    void UpdateNow();

    // The number of characters kept before old lines are dropped.
    static constexpr Pos kHistoryLimit = 32LL * 1024 * 1024;
    void SetHistoryLimit(Pos limit);

    // Inspection, for tests and the benchmark.
    Pos TextStart() const;
    Pos TextEnd() const;
    std::string TextRange(Pos start, Pos end) const;
    QColor ColorAt(Pos pos) const;
    int Columns() const;
    int64_t PaintCount() const;
    size_t MemoryUse() const;
    bool LayoutIsConsistent() const;
    // Painting from cell pictures (the default) or by drawing text; both show the same.
    void SetCachedPainting(bool on);
    // Rows drawn from cell pictures so far (kept and moved rows not counted).
    int64_t RowsDrawn() const;
    // The clock that paces painting, in milliseconds; tests stop it to count paints exactly.
    void SetFrameClock(std::function<int64_t()> clock);
    static constexpr int64_t kFrameMs = 16;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void hideEvent(QHideEvent* event) override;
    void setupViewport(QWidget* viewport) override;

private:
    struct Impl;
    Impl* d;
};
