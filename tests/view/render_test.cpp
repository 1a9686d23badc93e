// SPDX-License-Identifier: MIT
// Byte rendering on a real (headless) terminal view: the cells of every mode, backspace and
// overwrite, the scroll rule, the bounded history and the paint pacing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "event_pump.h"
#include "terminal_view.h"

namespace {

using Pos = TextPane::Pos;

void Render(CTerminalView& v, std::string_view bytes) {
    for (char ch : bytes)
        v.RenderByte(static_cast<uint8_t>(ch));
}

std::string All(const CTerminalView& v) {
    return v.TextRange(v.TextStart(), v.TextEnd());
}

Pos Caret(const CTerminalView& v) {
    Pos a = 0, b = 0;
    v.GetSel(a, b);
    EXPECT_EQ(a, b);
    return a;
}

// Colours of [from, from + n) as a string: 'k' black, 'r' red.
std::string Colours(const CTerminalView& v, Pos from, Pos n) {
    std::string s;
    for (Pos p = from; p < from + n; ++p) {
        const QColor c = v.ColorAt(p);
        s += c == QColor(0, 0, 0) ? 'k' : c == QColor(255, 0, 0) ? 'r' : '?';
    }
    return s;
}

struct Cell {
    std::string text;  // empty: nothing is written
    int black;         // characters of the black part
};

struct CellRow {
    const char* name;
    uint8_t byte;
    bool canBackspace;
    Cell cells[5];  // modes 1, 4, 12, 13, 15
};

const uint8_t kModes[5] = {MODE_ASCII_ONLY, MODE_CHARACTERS_ONLY, MODE_PRINTABLE_ONLY,
                           MODE_CHARACTERS_AND_ASCII, MODE_PRINTABLE_OR_AUTO_ASCII};

const CellRow kCellTable[] = {
    {"A", 0x41, true, {{"{41}", 0}, {"A", 1}, {"A", 1}, {"A{41}", 1}, {"A", 1}}},
    {"space", 0x20, true, {{"{20}", 0}, {" ", 1}, {" ", 1}, {" {20}", 1}, {" ", 1}}},
    {"bell", 0x07, true, {{"{07}", 0}, {"\x07", 1}, {"", 0}, {"\x07{07}", 1}, {"{07}", 0}}},
    {"nul", 0x00, true, {{"{00}", 0}, {" ", 1}, {"", 0}, {" {00}", 1}, {"{00}", 0}}},
    {"tab", 0x09, true, {{"{09}", 0}, {"\t", 1}, {"\t", 1}, {"\t{09}", 1}, {"\t", 1}}},
    {"lf", 0x0A, true, {{"{0a}", 0}, {"\n", 1}, {"\n", 1}, {"\n{0a}", 1}, {"\n", 1}}},
    {"cr", 0x0D, true, {{"{0d}", 0}, {"\r", 1}, {"\r", 1}, {"\r{0d}", 1}, {"", 0}}},
    {"bs_off", 0x08, false, {{"{08}", 0}, {"\b", 1}, {"", 0}, {"\b{08}", 1}, {"{08}", 0}}},
    {"bs_on", 0x08, true, {{"", 0}, {"", 0}, {"", 0}, {"", 0}, {"", 0}}},
    {"del", 0x7F, true, {{"{7f}", 0}, {"\x7f", 1}, {"", 0}, {"\x7f{7f}", 1}, {"{7f}", 0}}},
    {"ff", 0xFF, true, {{"{ff}", 0}, {"\xff", 1}, {"", 0}, {"\xff{ff}", 1}, {"{ff}", 0}}},
};

TEST(Render, CellsOfEveryModeWithTheirColours) {
    for (const CellRow& row : kCellTable) {
        for (int m = 0; m < 5; ++m) {
            SCOPED_TRACE(std::string(row.name) + " in mode " + std::to_string(kModes[m]));
            CTerminalView v;
            v.m_nDisplayMode = kModes[m];
            v.m_bCanBackspace = row.canBackspace;
            // The upper bits of the argument are ignored.
            v.RenderByte(0x100 | row.byte);
            const Cell& cell = row.cells[m];
            EXPECT_EQ(All(v), cell.text);
            EXPECT_EQ(v.m_nTextEnd, static_cast<Pos>(cell.text.size()));
            const auto n = static_cast<Pos>(cell.text.size());
            EXPECT_EQ(Colours(v, 0, n), std::string(size_t(cell.black), 'k') +
                                            std::string(size_t(n - cell.black), 'r'));
            EXPECT_EQ(v.m_cellLengths.size(), cell.text.empty() ? 0u : 1u);
            if (!cell.text.empty()) {
                EXPECT_EQ(v.m_cellLengths[0], cell.text.size());
            }
            EXPECT_EQ(Caret(v), n);
        }
    }
}

TEST(Render, AnUnknownModeWritesNothingButKeepsTheLineModel) {
    CTerminalView v;
    v.m_nDisplayMode = 7;
    Render(v, "AB\x08");
    EXPECT_EQ(All(v), "");
    EXPECT_EQ(v.m_nBackCount, 1u);
    Render(v, "\n");
    EXPECT_EQ(v.m_nBackCount, 0u);
}

TEST(Render, CodeTextsInEveryBase) {
    struct Row {
        char base;
        const char* a41;
        const char* a07;
        const char* aff;
    };
    const Row rows[] = {
        {'b', "{0100 0001}", "{0000 0111}", "{1111 1111}"},
        {'o', "{101}", "{007}", "{377}"},
        {'u', "{065}", "{007}", "{255}"},
        {'x', "{41}", "{07}", "{ff}"},
        {'q', "{0100 0001}", "{0000 0111}", "{1111 1111}"},  // any other letter: binary
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("base ") + r.base);
        CTerminalView v;
        v.m_chBase = r.base;
        EXPECT_EQ(v.FormatCode(0x41), r.a41);
        EXPECT_EQ(v.FormatCode(0x07), r.a07);
        EXPECT_EQ(v.FormatCode(0xFF), r.aff);
        v.m_nDisplayMode = MODE_ASCII_ONLY;
        Render(v, "\x41\x07\xff");
        EXPECT_EQ(All(v), std::string(r.a41) + r.a07 + r.aff);
    }
}

TEST(Render, IsPrintableTakesTheLowByteOnly) {
    for (int c = 0; c < 256; ++c) {
        const bool expected = (c >= 32 && c <= 126) || c == 9 || c == 10 || c == 13;
        EXPECT_EQ(CTerminalView::IsPrintable(c), expected) << c;
        EXPECT_EQ(CTerminalView::IsPrintable(c | 0x7F00), expected) << c;
        EXPECT_EQ(CTerminalView::IsPrintable(c - 256), expected) << c;
    }
}

class Backspace : public testing::Test {
protected:
    CTerminalView v;
    void SetUp() override { v.m_nDisplayMode = MODE_CHARACTERS_ONLY; }
};

TEST_F(Backspace, CaretGoesBackCellByCellAndCellsOverwriteUntilTheCountIsZero) {
    Render(v, "L1\nABCD");
    Render(v, "\b\b");
    EXPECT_EQ(v.m_nBackCount, 2u);
    EXPECT_EQ(Caret(v), 5);  // before C
    Render(v, "x");
    EXPECT_EQ(All(v), "L1\nABxD");
    EXPECT_EQ(Caret(v), 6);
    Render(v, "y");
    EXPECT_EQ(All(v), "L1\nABxy");
    EXPECT_EQ(v.m_nBackCount, 0u);
    Render(v, "z");
    EXPECT_EQ(All(v), "L1\nABxyz");
    EXPECT_EQ(v.m_nTextEnd, v.TextEnd());
}

TEST_F(Backspace, PastTheFirstCellTheCaretStandsBeforeTheLineFeed) {
    Render(v, "L1\nAB\b\b\b");
    EXPECT_EQ(Caret(v), 2);  // before the line feed's cell: the end of the previous line
    Render(v, "X");          // replaces the line feed
    EXPECT_EQ(All(v), "L1XAB");
    EXPECT_EQ(Caret(v), 3);
    EXPECT_EQ(v.GetLineCount(), 1);
    EXPECT_EQ(v.LineLength(), 5);
}

TEST_F(Backspace, BeyondAllRecordedCellsTheCaretStaysAndTheCountGrows) {
    Render(v, "L1\nAB\b\b\b\b\b");
    EXPECT_EQ(Caret(v), 2);
    EXPECT_EQ(v.m_nBackCount, 5u);
}

TEST_F(Backspace, TheFirstLineOfThePaneStopsAtItsStart) {
    Render(v, "AB\b\b\b\b\b");
    EXPECT_EQ(Caret(v), 0);
    Render(v, "X");
    EXPECT_EQ(All(v), "XB");
}

TEST_F(Backspace, ALineFeedAlwaysLandsAtTheEnd) {
    Render(v, "ABC\b\b\n");
    EXPECT_EQ(All(v), "ABC\n");
    EXPECT_EQ(Caret(v), 4);
    EXPECT_EQ(v.m_nBackCount, 0u);
    EXPECT_EQ(v.m_cellLengths.size(), 1u);
}

TEST_F(Backspace, TurningBackspaceOffKeepsTheCount) {
    Render(v, "ABCD\b\b");
    v.m_bCanBackspace = false;
    Render(v, "x\by");
    EXPECT_EQ(All(v), "ABx\by");
}

TEST_F(Backspace, CodeCellsOverwriteByRecordedLengths) {
    v.m_nDisplayMode = MODE_ASCII_ONLY;
    Render(v, "\x01\x02\x03\b\b");
    EXPECT_EQ(Caret(v), 4);
    Render(v, "\x41");
    EXPECT_EQ(All(v), "{01}{41}{03}");
    EXPECT_EQ(Colours(v, 0, 12), std::string(12, 'r'));
}

struct CarriageReturnCase {
    const char* name;
    const char* before;  // rendered before the carriage return
    bool canBackspace;
    const char* text;
    Pos caret;
};

TEST(Render, CarriageReturnInMode15ReturnsToTheLineStart) {
    const CarriageReturnCase cases[] = {
        {"first_line", "ABC", true, "XYC", 2},
        {"after_line_feed", "L\nABC", true, "L\nXYC", 4},
        {"backspace_off", "ABC", false, "XYC", 2},  // caret goes back all the same
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTerminalView v;
        v.m_bCanBackspace = c.canBackspace;
        Render(v, c.before);
        Render(v, "\r");
        EXPECT_EQ(All(v), c.before);  // nothing written for the carriage return
        Render(v, "XY");
        EXPECT_EQ(All(v), c.text);
        EXPECT_EQ(Caret(v), c.caret);
    }
}

// The carriage return moves back over cells, not characters: a code cell such as "{1b}" is
// one cell of four. It stops at the line's start, and counts only the cells it crosses.
TEST(Render, CarriageReturnInMode15CrossesCellsAndNeverTheLineFeed) {
    struct Row {
        const char* name;
        const char* before;
        Pos caret;
        uint32_t count;
    };
    const Row rows[] = {
        {"characters", "L\nABC", 2, 3},
        {"mixed_cells",
         "L\nA\x01"
         "B\x02"
         "C",
         2, 5},
        {"codes_only", "L\n\x1b[2K", 2, 4},
        {"first_line_with_codes", "\x07x\x07", 0, 3},
        {"already_back_one_cell",
         "L\nA\x01"
         "B\b",
         2, 3},
        {"already_before_the_line_feed", "L\nAB\b\b\b", 1, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CTerminalView v;
        Render(v, row.before);
        const std::string text = All(v);
        Render(v, "\r");
        EXPECT_EQ(All(v), text);
        EXPECT_EQ(Caret(v), row.caret);
        EXPECT_EQ(v.m_nBackCount, row.count);
    }

    // The next cell replaces the line's first cell, a code cell as a whole.
    CTerminalView mixed;
    Render(mixed,
           "L\n\x01"
           "AB\rx");
    EXPECT_EQ(All(mixed), "L\nxAB");

    // A line feed's cell in mode 13 carries its code onto the new line; that cell begins
    // before the line, so the carriage return stops after it.
    CTerminalView lf13;
    lf13.m_nDisplayMode = MODE_CHARACTERS_AND_ASCII;
    Render(lf13, "\n");
    lf13.m_nDisplayMode = MODE_PRINTABLE_OR_AUTO_ASCII;
    Render(lf13, "AB\r");
    EXPECT_EQ(Caret(lf13), 5);
    EXPECT_EQ(lf13.m_nBackCount, 2u);
}

// A line that keeps returning to its start, with codes on it, stays on that line: the line
// before it and the line feed between them are never overwritten.
TEST(Render, ReturningLinesWithCodesLeaveTheLinesBeforeThem) {
    CTerminalView progress;
    Render(progress, "boot\n");
    Render(progress, "\x1b[2K\rProgress 45%");
    EXPECT_EQ(All(progress), "boot\nProgress 45%");
    Render(progress, "\x1b[2K\r");
    EXPECT_EQ(Caret(progress), 5);
    for (char ch : std::string("Progress 45%")) {
        progress.RenderByte(static_cast<uint8_t>(ch));
        ASSERT_GE(Caret(progress), 5);
    }
    // Further on, each cell overwrites one whole cell, within the line.
    const std::string line = All(progress);
    EXPECT_EQ(line.substr(0, 17), "boot\nProgress 45%");
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);

    CTerminalView bells;
    Render(bells, "boot\n");
    for (int i = 0; i < 50000; ++i) {
        for (char ch : std::string("a\x07\r")) {
            bells.RenderByte(ch);
            ASSERT_GE(Caret(bells), 5) << i;
        }
    }
    const std::string text = All(bells);
    EXPECT_EQ(text.substr(0, 5), "boot\n");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_LT(text.size(), 64u) << text.size();
}

// After Erase All's steps (a line feed, then everything replaced by nothing, the end set to
// 0) a backspace before any other byte points before the text; it counts as its start.
TEST(Render, PositionsBeforeTheTextCountAsItsStart) {
    CTerminalView v;
    v.m_nDisplayMode = MODE_CHARACTERS_AND_ASCII;
    Render(v, "abc");
    v.RenderByte(10);
    v.SetSel(0, -1);
    v.ReplaceSel("");
    v.m_nTextEnd = 0;
    EXPECT_EQ(v.TextEnd(), 0);
    Render(v, "\bA");
    EXPECT_EQ(All(v), "A{41}");
    EXPECT_EQ(Colours(v, 0, 5), "krrrr");
    EXPECT_EQ(v.m_nTextEnd, 5);

    // A code cell over a one-character cell on the pane's first line: two backspaces then
    // point to exactly -1, which must still be the start and not the pane's "end" caret.
    CTerminalView w;
    w.m_nDisplayMode = MODE_CHARACTERS_ONLY;
    Render(w, "A\b");
    w.m_nDisplayMode = MODE_ASCII_ONLY;
    Render(w, "B\b\b");
    EXPECT_EQ(All(w), "{42}");
    EXPECT_EQ(Caret(w), 0);
    w.m_nDisplayMode = MODE_CHARACTERS_ONLY;
    Render(w, "C");
    EXPECT_EQ(All(w), "C");
}

// Output within the visible area never scrolls; output starting below it brings the last
// five lines to the top. Where the output starts is known after the write (a byte after a
// full row starts the next row), so it is measured then, against the rows as they were.
TEST(Render, ScrollRule) {
    CTerminalView v;
    v.resize(300, 200);
    v.show();
    QApplication::processEvents();
    v.m_nDisplayMode = MODE_CHARACTERS_ONLY;
    Render(v, "\n");
    const int lh = v.PosFromChar(1).y() - v.PosFromChar(0).y();
    ASSERT_GT(lh, 0);
    const int height = v.GetRect().height();
    int scrolls = 0;
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        // Lines of varied length, some wrapping.
        const char byte = rng() % 23 == 0 ? '\n' : static_cast<char>('a' + rng() % 26);
        const Pos oldEnd = v.m_nTextEnd;
        const Pos first = v.GetFirstVisibleLine();
        v.RenderByte(byte);
        const Pos moved = v.GetFirstVisibleLine() - first;
        const bool below = v.PosFromChar(oldEnd).y() + moved * lh > height;
        if (below) {
            ++scrolls;
            ASSERT_EQ(v.GetFirstVisibleLine(), v.GetLineCount() - 5) << i;
        } else {
            ASSERT_EQ(moved, 0) << i;
        }
    }
    EXPECT_GT(scrolls, 5);
}

// Scrolled back by the user, the view keeps the text it shows while output streams in and the
// scroll bar still grows; back at the end (the bar, End, Ctrl+End) the scroll rule applies again.
TEST(Render, AScrolledBackViewStaysWhileOutputArrivesAndFollowsAtTheEnd) {
    CTerminalView v;
    v.resize(300, 200);
    v.show();
    QApplication::processEvents();
    v.m_nDisplayMode = MODE_CHARACTERS_ONLY;
    QScrollBar* bar = v.verticalScrollBar();
    int lines = 0;
    auto stream = [&](int count) {
        for (int i = 0; i < count; ++i)
            Render(v, "line " + std::to_string(lines++) + "\n");
    };
    auto endInView = [&] { return v.PosFromChar(v.TextEnd()).y() < v.GetRect().height(); };
    stream(100);
    ASSERT_TRUE(testing_support::pumpUntil([&] { return bar->maximum() >= 99; }));
    EXPECT_FALSE(v.IsScrolledBack());

    const std::pair<const char*, std::function<void()>> ways[] = {
        {"bar", [&] { bar->setValue(bar->maximum()); }},
        {"End", [&] { QTest::keyClick(&v, Qt::Key_End); }},
        {"Ctrl+End", [&] { QTest::keyClick(&v, Qt::Key_End, Qt::ControlModifier); }},
    };
    for (const auto& [name, back] : ways) {
        SCOPED_TRACE(name);
        bar->setValue(10);  // as the user drags it: the signals are on
        ASSERT_EQ(v.GetFirstVisibleLine(), 10);
        ASSERT_TRUE(v.IsScrolledBack());
        stream(10000);
        EXPECT_EQ(v.GetFirstVisibleLine(), 10);
        const int grown = static_cast<int>(v.GetLineCount() - 1);
        EXPECT_TRUE(testing_support::pumpUntil([&] { return bar->maximum() == grown; }));
        EXPECT_EQ(v.GetFirstVisibleLine(), 10);

        back();
        EXPECT_FALSE(v.IsScrolledBack());
        EXPECT_TRUE(endInView());
        const Pos atEnd = v.GetFirstVisibleLine();
        stream(50);
        EXPECT_TRUE(endInView());
        EXPECT_GT(v.GetFirstVisibleLine(), atEnd);
    }
    // A drag held above the pane scrolls back as well, and output then leaves the view alone.
    QTest::keyClick(&v, Qt::Key_End);
    QWindow* window = v.windowHandle();
    ASSERT_NE(window, nullptr);
    const QPoint inside = v.viewport()->mapTo(&v, QPoint(5, 5));
    const QPoint above = v.viewport()->mapTo(&v, QPoint(5, -20));
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, inside);
    QTest::mouseMove(window, above);
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, above);
    EXPECT_TRUE(v.IsScrolledBack());
    const Pos held = v.GetFirstVisibleLine();
    stream(1000);
    EXPECT_EQ(v.GetFirstVisibleLine(), held);

    // Emptied, the pane follows again whatever the user did before.
    bar->setValue(10);
    ASSERT_TRUE(v.IsScrolledBack());
    v.EraseAll();
    EXPECT_FALSE(v.IsScrolledBack());
}

TEST(Render, HistoryStaysBoundedAndTheNewestTextIntact) {
    CTerminalView v;
    v.resize(640, 400);
    v.show();
    QApplication::processEvents();
    const Pos limit = 1 << 18;
    v.SetHistoryLimit(limit);
    v.m_nDisplayMode = MODE_CHARACTERS_AND_ASCII;
    std::mt19937 rng(3);
    std::string line;
    size_t memoryAtHalf = 0;
    const int lines = 40000;  // 60 bytes a line, about 12 MB of cells
    for (int i = 0; i < lines; ++i) {
        line.clear();
        for (int j = 0; j < 59; ++j)
            line += static_cast<char>('!' + rng() % 90);
        line += '\n';
        Render(v, line);
        if (i == lines / 2)
            memoryAtHalf = v.MemoryUse();
    }
    EXPECT_LE(v.TextEnd() - v.TextStart(), limit);
    EXPECT_EQ(v.m_nTextEnd, v.TextEnd());
    EXPECT_LE(v.MemoryUse(), memoryAtHalf + (256u << 10));
    EXPECT_LT(v.MemoryUse(), size_t(2) << 20);
    EXPECT_TRUE(v.LayoutIsConsistent());

    // The last line: its cells, and a line feed's cell opening the next one.
    std::string expected;
    for (char ch : line) {
        expected += ch;
        expected += v.FormatCode(static_cast<uint8_t>(ch));
    }
    const auto n = static_cast<Pos>(expected.size());
    EXPECT_EQ(v.TextRange(v.TextEnd() - n, v.TextEnd()), expected);
    EXPECT_EQ(Colours(v, v.TextEnd() - 5, 5), "krrrr");
    EXPECT_EQ(v.LineLength(), 4);  // "{0a}" after the last line feed
}

TEST(Render, AnEndlessLineInMode1StaysBounded) {
    CTerminalView v;
    v.SetHistoryLimit(1 << 16);
    v.m_nDisplayMode = MODE_ASCII_ONLY;
    std::mt19937 rng(5);
    for (int i = 0; i < (1 << 21); ++i) {
        uint8_t b = static_cast<uint8_t>(rng());
        if (b == 10 || b == 8)
            b = 'x';  // no line feed ever clears the line model
        v.RenderByte(b);
    }
    EXPECT_LE(v.TextEnd() - v.TextStart(), 1 << 16);
    EXPECT_EQ(v.m_cellLengths.size(), CellLengths::kMaxCells);
    EXPECT_EQ(v.LineLength(), v.TextEnd() - v.TextStart());
    EXPECT_TRUE(v.LayoutIsConsistent());
    Render(v, "\b\b\x41");  // overwrite still works at the end of the endless line
    EXPECT_EQ(v.TextRange(v.TextEnd() - 8, v.TextEnd() - 4), "{41}");
}

// The line model's lengths against a plain list: appends past the bound (which forget the
// oldest, and rebuild), replacements far back by other lengths, and the sums of the last k.
TEST(CellLengthsModel, AgreesWithAPlainListPastTheBound) {
    CellLengths cells;
    std::deque<uint32_t> plain;  // oldest first
    std::mt19937 rng(17);
    auto check = [&](const char* when) {
        ASSERT_EQ(cells.size(), plain.size()) << when;
        uint64_t sum = 0;
        for (size_t k = 0; k <= plain.size(); k = k < 8 ? k + 1 : k * 3) {
            sum = 0;
            for (size_t i = 0; i < k; ++i)
                sum += plain[plain.size() - 1 - i];
            ASSERT_EQ(cells.SumLast(k), sum) << when << " k " << k;
        }
        ASSERT_EQ(cells[0], plain.back()) << when;
    };
    for (size_t n = 0; n < 2 * CellLengths::kMaxCells + 1000; ++n) {
        const auto length = static_cast<uint32_t>(1 + rng() % 12);
        cells.Append(length);
        plain.push_back(length);
        if (plain.size() > CellLengths::kMaxCells)
            plain.pop_front();
        if (rng() % 64 == 0) {
            const size_t back = rng() % plain.size();
            const auto other = static_cast<uint32_t>(1 + rng() % 12);
            cells.Replace(back, other);
            plain[plain.size() - 1 - back] = other;
        }
        if (n % 200000 == 0 || n + 1 == 2 * CellLengths::kMaxCells)
            check("appending");
    }
    check("at the end");
    cells.clear();
    EXPECT_TRUE(cells.empty());
    cells.Append(4);
    EXPECT_EQ(cells.SumLast(1), 4u);
}

// The rendering rules written out once more over plain strings, the obvious way, as a
// reference for the view on its pane: the text before the current line, and the line as the
// whole cells of the bytes that made it, with the caret between two of them.
struct Reference {
    std::string before, beforeColours;
    std::vector<std::string> cells, cellColours;  // the current line, its line feed's cell first
    uint32_t back = 0;
    uint8_t mode = MODE_PRINTABLE_OR_AUTO_ASCII;
    bool canBackspace = true;
    const CTerminalView* formatter = nullptr;

    std::string Text() const {
        std::string text = before;
        for (const std::string& cell : cells)
            text += cell;
        return text;
    }
    std::string Colours() const {
        std::string colours = beforeColours;
        for (const std::string& c : cellColours)
            colours += c;
        return colours;
    }
    int64_t End() const { return static_cast<int64_t>(Text().size()); }
    // The first cell after the caret.
    size_t CaretCell() const { return cells.size() - std::min<size_t>(back, cells.size()); }
    int64_t Caret() const {
        size_t at = before.size();
        for (size_t i = 0; i < CaretCell(); ++i)
            at += cells[i].size();
        return static_cast<int64_t>(at);
    }

    void Render(uint8_t c) {
        if (canBackspace && c == 8) {
            ++back;
            return;
        }
        std::string cell;
        int black = 1;
        if (c == 10) {
            back = 0;
            before = Text();
            beforeColours = Colours();
            cells.clear();
            cellColours.clear();
        }
        const std::string code = formatter->FormatCode(c);
        const bool printable = CTerminalView::IsPrintable(c);
        if (mode == 1) {
            cell = code, black = 0;
        } else if (mode == 4) {
            cell = std::string(1, char(c));
        } else if (mode == 12 && printable) {
            cell = std::string(1, char(c));
        } else if (mode == 13) {
            cell = std::string(1, char(c)) + code;
        } else if (mode == 15) {
            if (c == 13) {
                const std::string text = Text();
                const auto lf = text.rfind('\n');
                const size_t n = lf == std::string::npos ? text.size() : text.size() - lf - 1;
                // Back over the last cells that lie wholly on the line.
                uint32_t onLine = 0;
                for (size_t sum = 0;
                     onLine < cells.size() && sum + cells[cells.size() - 1 - onLine].size() <= n;)
                    sum += cells[cells.size() - 1 - onLine++].size();
                if (back < onLine)
                    back = onLine;
            } else if (printable) {
                cell = std::string(1, char(c));
            } else {
                cell = code, black = 0;
            }
        }
        if (cell.empty())
            return;
        for (char& ch : cell)
            ch = ch == 0 ? ' ' : ch;
        const std::string colours =
            std::string(size_t(black), 'k') + std::string(cell.size() - size_t(black), 'r');
        const size_t at = CaretCell();
        if (at == cells.size()) {
            cells.push_back(cell);
            cellColours.push_back(colours);
            back = 0;
        } else {
            cells[at] = cell;
            cellColours[at] = colours;
            back = static_cast<uint32_t>(cells.size() - at - 1);
        }
    }
};

// The view against the reference over a random stream rich in what the reference writes out:
// after every byte the back count and the caret, and now and then the text and colours (of
// what is kept, with a history limit) and the rows.
void ExpectTheStepsOfTheReference(uint8_t mode, char base, Pos historyLimit) {
    const uint8_t interesting[] = {8, 8, 8, 10, 13, 13, 9, 0, 7, 'A', 'b', ' ', 0xFF, 0x7F};
    SCOPED_TRACE("mode " + std::to_string(mode) + " base " + base);
    CTerminalView v;
    v.resize(200, 150);
    v.SetHistoryLimit(historyLimit);
    v.m_nDisplayMode = mode;
    v.m_chBase = base;
    Reference ref;
    ref.mode = mode;
    ref.formatter = &v;
    std::mt19937 rng(mode * 31u + static_cast<unsigned>(base));
    for (int i = 0; i < 20000; ++i) {
        if (i % 5000 == 2500)
            v.m_bCanBackspace = ref.canBackspace = !ref.canBackspace;
        const uint8_t c =
            rng() % 3 == 0 ? static_cast<uint8_t>(rng()) : interesting[rng() % sizeof(interesting)];
        v.RenderByte(c);
        ref.Render(c);
        ASSERT_EQ(v.m_nBackCount, ref.back) << i;
        ASSERT_EQ(Caret(v), std::max<int64_t>(ref.Caret(), v.TextStart())) << i;
        if (i % 1000 == 999) {
            const auto kept = static_cast<size_t>(v.TextStart());
            ASSERT_EQ(All(v), ref.Text().substr(kept)) << i;
            ASSERT_EQ(Colours(v, v.TextStart(), v.TextEnd() - v.TextStart()),
                      ref.Colours().substr(kept))
                << i;
            ASSERT_TRUE(v.LayoutIsConsistent()) << i;
        }
    }
    EXPECT_EQ(v.m_nTextEnd, ref.End());
    EXPECT_EQ(v.m_nTextEnd, v.TextEnd());
    if (historyLimit < TextPane::kHistoryLimit) {
        EXPECT_GT(v.TextStart(), 0) << "nothing was dropped";
    }
}

// Lines that mix cell lengths: after every byte the pane holds exactly the whole cells of the
// bytes received, a new cell replacing the one whole cell after the caret.
TEST(Render, MixedLengthLinesHoldWholeCellsAfterEveryByte) {
    struct Step {
        uint8_t mode;  // 0: unchanged
        char base;     // 0: unchanged
        const char* bytes;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        const char* text;  // at the end
    };
    const Row rows[] = {
        {"frame_with_codes_then_a_return_and_the_next_frame",
         {{15, 'x', "L\n\x1b\x80#00141 T=23.50 C"}, {0, 0, "\r#00142 T=23.51 C"}},
         "L\n#00142 T=23.51 C C"},
        {"backspaces_over_codes_in_mode_15",
         {{15, 'x',
           "ab\x01\x02"
           "cd\b\b\b\bXYZ"}},
         "abXYZd"},
        {"a_code_over_characters_and_back", {{15, 'x', "abc\b\b\x1b\b\b\b\b-"}}, "-{1b}c"},
        {"base_change_mid_line",
         {{1, 'x', "\x01\x02\x03"}, {0, 'b', "\b\b\x04"}, {0, 'u', "\b\b\x06\x07\x09"}},
         "{006}{007}{009}"},
        {"mode_change_mid_line",
         {{13, 'x', "AB"}, {4, 0, "\b\bx"}, {1, 0, "\by"}, {15, 0, "\r\x07z"}},
         "{07}z"},
        {"owed_backspaces_end_at_the_first_cell",
         {{15, 'x',
           "L\nA\x01"
           "B\b\b\b\b\b\bxyz"}},
         "LxyzB"},
        {"a_line_feed_whose_code_begins_the_line",
         {{13, 'x', "\n"}, {15, 0, "A\x02\rBC"}},
         "\n{0a}BC"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CTerminalView v;
        Reference ref;
        ref.formatter = &v;
        size_t n = 0;
        for (const Step& step : row.steps) {
            if (step.mode)
                v.m_nDisplayMode = ref.mode = step.mode;
            if (step.base)
                v.m_chBase = step.base;
            for (const char* b = step.bytes; *b; ++b, ++n) {
                v.RenderByte(static_cast<uint8_t>(*b));
                ref.Render(static_cast<uint8_t>(*b));
                ASSERT_EQ(All(v), ref.Text()) << "after byte " << n;
                ASSERT_EQ(Colours(v, 0, v.TextEnd()), ref.Colours()) << "after byte " << n;
                ASSERT_EQ(Caret(v), ref.Caret()) << "after byte " << n;
                ASSERT_EQ(v.m_nBackCount, ref.back) << "after byte " << n;
            }
        }
        EXPECT_EQ(All(v), row.text);
        EXPECT_EQ(v.m_nTextEnd, v.TextEnd());
    }
}

TEST(Render, MatchesTheStepsOverAPlainString) {
    for (uint8_t mode : kModes) {
        for (char base : {'x', 'b'})
            ExpectTheStepsOfTheReference(mode, base, TextPane::kHistoryLimit);
    }
}

// Old lines dropped all along: what is kept, and the caret, are still the reference's.
TEST(Render, MatchesTheStepsOverAPlainStringWhileHistoryIsDropped) {
    for (uint8_t mode : {MODE_CHARACTERS_AND_ASCII, MODE_PRINTABLE_OR_AUTO_ASCII})
        ExpectTheStepsOfTheReference(mode, 'x', 4096);
}

TEST(Render, ABurstOfLineFeedsPaintsOncePerFrame) {
    CTerminalView v;
    v.resize(400, 300);
    v.show();
    QElapsedTimer shown;
    shown.start();
    while (v.PaintCount() == 0 && shown.elapsed() < 10000) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    QApplication::processEvents();
    ASSERT_GT(v.PaintCount(), 0);
    int64_t now = 1000;
    v.SetFrameClock([&] { return now; });
    v.m_nDisplayMode = MODE_CHARACTERS_ONLY;

    const int64_t before = v.PaintCount();
    for (int i = 0; i < 1000; ++i)
        Render(v, "abc\n");
    // The first line feed paints at once; within the same frame the others only ask for one
    // paint at the frame's end.
    EXPECT_EQ(v.PaintCount(), before + 1);
    QElapsedTimer waited;
    waited.start();
    while (v.PaintCount() < before + 2 && waited.elapsed() < 10000) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    EXPECT_EQ(v.PaintCount(), before + 2);

    // Bytes other than line feeds never paint by themselves.
    now += 100;
    Render(v, "no paint here");
    EXPECT_EQ(v.PaintCount(), before + 2);
    // A new frame: a line feed brings the pane up to date before it returns.
    Render(v, "\n");
    EXPECT_EQ(v.PaintCount(), before + 3);
}

}  // namespace
