// SPDX-License-Identifier: MIT
// The pane's operations as the view relies on them, on a real (headless) widget.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <string>

#include "text_pane.h"

namespace {

using Pos = TextPane::Pos;

class Pane : public testing::Test {
protected:
    TextPane pane;
    void SetUp() override {
        pane.resize(400, 300);
        pane.show();
        QApplication::processEvents();
    }
    void Append(std::string_view bytes) {
        pane.SetSel(-1, -1);
        pane.ReplaceSel(bytes);
    }
    int LineHeight() {
        Append("\n");
        const int h =
            pane.PosFromChar(pane.TextEnd()).y() - pane.PosFromChar(pane.TextEnd() - 1).y();
        pane.SetSel(pane.TextEnd() - 1, -1);
        pane.ReplaceSel("");
        return h;
    }
};

TEST_F(Pane, SelectionSpecialsAndRangesPastTheEnd) {
    Append("hello world");
    struct Row {
        Pos start, end, wantStart, wantEnd;
    };
    const Row rows[] = {
        {-1, -1, 11, 11},  // caret at the end
        {0, -1, 0, 11},    // all
        {6, 99, 6, 11},    // past the end stops at the end
        {-8, 5, 0, 5},     // before the start counts as the start
        {5, 2, 2, 5},
    };
    for (const Row& r : rows) {
        pane.SetSel(r.start, r.end);
        Pos a = 0, b = 0;
        pane.GetSel(a, b);
        EXPECT_EQ(a, r.wantStart) << r.start << "," << r.end;
        EXPECT_EQ(b, r.wantEnd) << r.start << "," << r.end;
    }
    pane.SetSel(6, 99);
    EXPECT_EQ(pane.GetSelText(), "world");
    pane.ReplaceSel("there");
    pane.SetSel(0, -1);
    EXPECT_EQ(pane.GetSelText(), "hello there");
    EXPECT_EQ(pane.LineLength(), 11);
}

TEST_F(Pane, ColoursAndLineLength) {
    Append("ab\ncd");
    pane.SetSel(1, 4);
    pane.SetSelColor(QColor(255, 0, 0));
    EXPECT_EQ(pane.ColorAt(0), QColor(0, 0, 0));
    EXPECT_EQ(pane.ColorAt(1), QColor(255, 0, 0));
    EXPECT_EQ(pane.ColorAt(3), QColor(255, 0, 0));
    EXPECT_EQ(pane.ColorAt(4), QColor(0, 0, 0));
    EXPECT_EQ(pane.LineLength(), 2);
    Append("\n");
    EXPECT_EQ(pane.LineLength(), 0);
}

TEST_F(Pane, WrappedRowsGiveLinesAndCharacterPositions) {
    const int columns = pane.Columns();
    ASSERT_GT(columns, 10);
    const int lh = LineHeight();
    ASSERT_GT(lh, 0);
    Append(std::string(size_t(columns) * 2 + 3, 'x'));
    EXPECT_EQ(pane.GetLineCount(), 3);
    EXPECT_EQ(pane.PosFromChar(columns).y(), lh);
    EXPECT_EQ(pane.PosFromChar(columns).x(), pane.PosFromChar(0).x());
    EXPECT_GT(pane.PosFromChar(1).x(), pane.PosFromChar(0).x());
    Append("\n\tz");
    EXPECT_EQ(pane.GetLineCount(), 4);
    const Pos z = pane.TextEnd() - 1;
    EXPECT_EQ(pane.PosFromChar(z).y(), 3 * lh);
    EXPECT_EQ(pane.PosFromChar(z).x() - pane.PosFromChar(0).x(),
              pane.PosFromChar(8).x() - pane.PosFromChar(0).x());

    EXPECT_EQ(pane.GetFirstVisibleLine(), 0);
    pane.LineScroll(2);
    EXPECT_EQ(pane.GetFirstVisibleLine(), 2);
    EXPECT_EQ(pane.PosFromChar(z).y(), lh);
    pane.LineScroll(-10);
    EXPECT_EQ(pane.GetFirstVisibleLine(), 0);
    pane.LineScroll(100);
    EXPECT_EQ(pane.GetFirstVisibleLine(), 3);  // the last line at the top at most

    // Narrower: more rows for the same text, the same rows for each position's line.
    pane.resize(200, 300);
    QApplication::processEvents();
    EXPECT_LT(pane.Columns(), columns);
    EXPECT_GT(pane.GetLineCount(), 4);
    EXPECT_TRUE(pane.LayoutIsConsistent());
}

TEST_F(Pane, CopyPutsPlainTextAndColouredHtml) {
    Append("A{41}<\x07\xe9");
    pane.SetSel(1, 5);
    pane.SetSelColor(QColor(255, 0, 0));
    pane.SetSel(0, -1);
    pane.Copy();
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(mime, nullptr);
    EXPECT_EQ(mime->text(), QString::fromLatin1("A{41}<\x07\xe9"));
    const QString html = mime->html();
    EXPECT_TRUE(html.contains(QStringLiteral("A<span style=\"color: #ff0000\">{41}</span>&lt;")))
        << html.toStdString();
    EXPECT_TRUE(html.contains(QChar(0x2407)));
    EXPECT_TRUE(html.contains(QChar(0xe9)));
    EXPECT_EQ(pane.GetCopyText(), "A{41}<\x07\xe9");
}

TEST_F(Pane, MouseSelectionIsKeptApartFromTheViewsSelection) {
    Append("first line\nsecond line\n");
    const QPoint from = pane.PosFromChar(0) + QPoint(1, 2);
    const QPoint to = pane.PosFromChar(5) + QPoint(1, 2);
    QMouseEvent press(QEvent::MouseButtonPress, from, pane.viewport()->mapToGlobal(from),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(pane.viewport(), &press);
    QMouseEvent move(QEvent::MouseMove, to, pane.viewport()->mapToGlobal(to), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(pane.viewport(), &move);
    QMouseEvent release(QEvent::MouseButtonRelease, to, pane.viewport()->mapToGlobal(to),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(pane.viewport(), &release);

    Pos a = 0, b = 0;
    pane.GetUserSel(a, b);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 5);
    EXPECT_EQ(pane.GetSelText(), "first");  // as the control's one selection would read

    // The view writes on: its selection moves, the user's stays and is what Copy takes.
    Append("third");
    pane.SetSel(3, 3);
    pane.GetUserSel(a, b);
    EXPECT_EQ(b - a, 5);
    EXPECT_EQ(pane.GetCopyText(), "first");
    pane.Copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("first"));
    EXPECT_EQ(pane.GetSelText(), "first");
}

// A drag held below the pane scrolls on while the button stays down, with no further motion,
// and the selection follows; the release ends it.
TEST_F(Pane, DragHeldPastTheBottomKeepsScrollingUntilRelease) {
    std::string lines;
    for (int i = 0; i < 300; ++i)
        lines += "line " + std::to_string(i) + "\n";
    Append(lines);
    pane.LineScroll(-1000);
    QWindow* window = pane.windowHandle();
    ASSERT_NE(window, nullptr);
    auto inWindow = [&](QPoint viewportPoint) {
        return pane.viewport()->mapTo(&pane, viewportPoint);
    };
    const QPoint start = pane.PosFromChar(0) + QPoint(1, 2);
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, inWindow(start));
    QTest::mouseMove(window, inWindow(QPoint(start.x(), pane.viewport()->height() + 4)));
    const Pos firstAfterMove = pane.GetFirstVisibleLine();
    EXPECT_GE(firstAfterMove, 1);
    // Ten further lines at the least, from the timer alone.
    const bool scrolled =
        QTest::qWaitFor([&] { return pane.GetFirstVisibleLine() >= firstAfterMove + 10; }, 10000);
    EXPECT_TRUE(scrolled) << pane.GetFirstVisibleLine();
    Pos a = 0, b = 0;
    pane.GetUserSel(a, b);
    EXPECT_EQ(a, 0);
    // The selection reaches the rows scrolled into view.
    const std::string selected = pane.TextRange(a, b);
    EXPECT_GE(std::count(selected.begin(), selected.end(), '\n'), firstAfterMove + 10);

    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier,
                        inWindow(QPoint(start.x(), pane.viewport()->height() + 4)));
    const Pos firstAtRelease = pane.GetFirstVisibleLine();
    QTest::qWait(300);
    EXPECT_EQ(pane.GetFirstVisibleLine(), firstAtRelease);
    pane.GetUserSel(a, b);
    EXPECT_EQ(pane.GetCopyText(), pane.TextRange(a, b));
}

TEST_F(Pane, FaceIsMonospaceWithOrWithoutCourier) {
    const qreal size = pane.font().pointSizeF();
    Append(std::string(2000, 'x'));
    for (const char* face : {"Courier", "No Such Face Anywhere"}) {
        pane.SetFaceName(QString::fromLatin1(face));
        EXPECT_TRUE(QFontInfo(pane.font()).fixedPitch()) << face;
        // Never the thin face that fontconfig offers for Courier: the desktop's own.
        EXPECT_EQ(
            QFontInfo(pane.font()).family().toStdString(),
            QFontInfo(QFontDatabase::systemFont(QFontDatabase::FixedFont)).family().toStdString())
            << face;
        EXPECT_EQ(pane.font().pointSizeF(), size) << face;
        // Every column of the first row on the face's own grid, to the nearest pixel.
        const qreal advance = QFontMetricsF(pane.font()).horizontalAdvance(QChar('M'));
        for (int column = 0; column < pane.Columns(); ++column) {
            ASSERT_EQ(pane.PosFromChar(column).x(),
                      static_cast<int>(pane.GetRect().left() + column * advance + 0.5))
                << face << " column " << column;
        }
    }
}

TEST_F(Pane, ReadOnlyFocusableAndScrollBar) {
    EXPECT_EQ(pane.focusPolicy(), Qt::StrongFocus);
    EXPECT_TRUE(pane.verticalScrollBar()->isVisible());
    Append("x");
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QApplication::sendEvent(&pane, &key);
    EXPECT_EQ(pane.TextRange(0, 10), "x");
}

// The scroll bar is brought up to date at paints: after a burst it covers every row, and moved
// before the next paint it still shows the row it points at, though old rows were dropped in
// between.
TEST_F(Pane, ScrollBarValueFollowsRowsDroppedSinceItWasSet) {
    auto lineText = [](Pos number) {
        char line[32];
        std::snprintf(line, sizeof line, "line %06d .......\n", static_cast<int>(number));
        return std::string(line);  // 20 positions: line n starts at 20 n
    };
    int64_t now = 1000;
    pane.SetFrameClock([&] { return now; });
    pane.SetHistoryLimit(4000);
    Pos next = 0;
    for (; next < 300; ++next)
        Append(lineText(next));
    const int64_t painted = pane.PaintCount();
    QElapsedTimer waited;
    waited.start();
    while (pane.PaintCount() == painted && waited.elapsed() < 10000) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    ASSERT_GT(pane.PaintCount(), painted);
    // The paint that ended the burst showed every row on the bar too.
    QScrollBar* bar = pane.verticalScrollBar();
    EXPECT_EQ(bar->maximum(), pane.GetLineCount() - 1);
    const Pos firstLineAtSync = pane.TextStart() / 20;

    // Old lines go within the same frame: no paint, so the bar keeps its rows.
    const Pos startBefore = pane.TextStart();
    for (; next < 340; ++next)
        Append(lineText(next));
    ASSERT_GT(pane.TextStart(), startBefore);
    pane.GetFirstVisibleLine();

    const int value = 150;
    ASSERT_LE(value, bar->maximum());
    bar->setValue(value);
    const Pos shown = (firstLineAtSync + value) * 20;
    ASSERT_EQ(pane.TextRange(shown, shown + 20), lineText(firstLineAtSync + value));
    EXPECT_EQ(pane.PosFromChar(shown).y(), 0);
}

// While text streams in, the bar is brought up to date a few times a second, and once more
// after the last paint of a burst.
TEST_F(Pane, ScrollBarCatchesUpAfterABurst) {
    auto paintOnce = [&] {
        const int64_t painted = pane.PaintCount();
        QElapsedTimer waited;
        waited.start();
        while (pane.PaintCount() == painted && waited.elapsed() < 5000)
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        ASSERT_GT(pane.PaintCount(), painted);
    };
    for (int i = 0; i < 50; ++i)
        Append("first burst\n");
    paintOnce();
    QScrollBar* bar = pane.verticalScrollBar();
    // Below the view: nothing to paint, and the bar still follows.
    for (int i = 0; i < 50; ++i)
        Append("second burst, within the bar's interval\n");
    QElapsedTimer waited;
    waited.start();
    while (bar->maximum() != pane.GetLineCount() - 1 && waited.elapsed() < 2000)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(bar->maximum(), pane.GetLineCount() - 1);
}

TEST_F(Pane, EmptyingStartsPositionsAgain) {
    pane.SetHistoryLimit(1000);
    for (int i = 0; i < 100; ++i)
        Append("a line of some forty characters.......\n");
    EXPECT_GT(pane.TextStart(), 0);
    pane.SetSel(0, -1);
    pane.ReplaceSel("");
    EXPECT_EQ(pane.TextStart(), 0);
    EXPECT_EQ(pane.TextEnd(), 0);
    EXPECT_EQ(pane.GetLineCount(), 1);
    Append("x");
    EXPECT_EQ(pane.TextRange(0, 1), "x");
}

}  // namespace
