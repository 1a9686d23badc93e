// SPDX-License-Identifier: MIT
// The pane's text buffer: replacement near the end, wrapping with tabs and line feeds, and the
// bounded history, checked against a plain string and a layout computed afresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "text_buffer.h"

namespace {

using Pos = TextBuffer::Pos;

std::vector<Pos> Rows(const TextBuffer& b) {
    std::vector<Pos> rows;
    for (Pos r = 0; r < b.RowCount(); ++r)
        rows.push_back(b.RowStart(r));
    return rows;
}

// Every kept position's row and column as a walk over the bytes from the first kept one gives
// them: what RowOf and ColumnOf must answer, by whichever of their paths they take.
void ExpectRowsAndColumnsAsLaidOutAfresh(const TextBuffer& b) {
    const int columns = b.Columns();
    Pos row = 0;
    int column = 0;
    for (Pos p = b.Start();; ++p) {
        const uint8_t byte = p < b.End() ? b.ByteAt(p) : 0;
        if (p < b.End() && byte != '\n' && column >= columns) {
            ++row;
            column = 0;
        }
        ASSERT_EQ(b.RowOf(p), row) << "position " << p;
        ASSERT_EQ(b.ColumnOf(p), column) << "position " << p;
        if (p == b.End())
            return;
        if (byte == '\n') {
            ++row;
            column = 0;
        } else {
            column = byte == '\t' ? std::min((column / 8 + 1) * 8, columns) : column + 1;
        }
    }
}

struct WrapCase {
    const char* name;
    int columns;
    std::string text;
    std::vector<Pos> rows;
    int lastColumn;  // ColumnOf(End())
};

class Wrap : public testing::TestWithParam<WrapCase> {};

TEST_P(Wrap, RowsAndColumns) {
    const WrapCase& c = GetParam();
    TextBuffer b(1 << 20);
    b.SetColumns(c.columns);
    // Byte by byte, as the renderer appends, and then laid out afresh.
    for (char ch : c.text)
        b.Replace(b.End(), b.End(), std::string_view(&ch, 1));
    EXPECT_EQ(Rows(b), c.rows);
    EXPECT_EQ(b.ColumnOf(b.End()), c.lastColumn);
    EXPECT_TRUE(b.LayoutIsConsistent());
    b.SetColumns(c.columns + 1);
    b.SetColumns(c.columns);
    EXPECT_EQ(Rows(b), c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    TextBuffer, Wrap,
    testing::Values(WrapCase{"empty", 8, "", {0}, 0},
                    WrapCase{"exact_width_no_empty_row", 4, "abcd", {0}, 4},
                    WrapCase{"one_past_width_wraps", 4, "abcde", {0, 4}, 1},
                    WrapCase{"line_feed_on_full_row_takes_no_row", 4, "abcd\nx", {0, 5}, 1},
                    WrapCase{"trailing_line_feed_opens_a_row", 8, "ab\n", {0, 3}, 0},
                    WrapCase{"empty_lines", 8, "\n\n\n", {0, 1, 2, 3}, 0},
                    WrapCase{"tab_to_next_stop", 20, "a\tb", {0}, 9},
                    WrapCase{"tab_on_stop_advances_full", 20, "abcdefgh\tx", {0}, 17},
                    WrapCase{"tab_clamped_at_row_end", 10, "abcdefghi\tx", {0, 10}, 1},
                    WrapCase{"tab_on_full_row_wraps_first", 8, "abcdefgh\tx", {0, 8, 9}, 1},
                    WrapCase{"tabs_change_where_rows_break", 10, "\t\tab\tc", {0, 2}, 9},
                    WrapCase{"narrow_grid", 1, "abc", {0, 1, 2}, 1}),
    [](const testing::TestParamInfo<WrapCase>& param) { return std::string(param.param.name); });

// Random replacements near the end (the renderer's overwrite) and colourings of what they
// wrote, against a plain string.
TEST(TextBuffer, ReplacementsNearTheEndMatchAPlainString) {
    std::mt19937 rng(12345);
    // Tabs and line feeds often, rarely (rows then follow by arithmetic) and not at all.
    const std::string alphabets[] = {"ab\t\n{}0", "abcdefghijklmnopqrstuvwxyz{}0\t", "ab{}0"};
    for (int columns : {1, 7, 80})
        for (const std::string& alphabet : alphabets) {
            TextBuffer b(1 << 20);
            b.SetColumns(columns);
            std::string model, colours;
            for (int i = 0; i < 20000; ++i) {
                const Pos end = b.End();
                const Pos back = std::min<Pos>(end, static_cast<Pos>(rng() % 30));
                const Pos from = end - back;
                const Pos to = std::min<Pos>(end, from + static_cast<Pos>(rng() % 6));
                std::string text(rng() % 6, 'x');
                for (char& ch : text)
                    ch = alphabet[rng() % alphabet.size()];
                b.Replace(from, to, text);
                model.replace(static_cast<size_t>(from), static_cast<size_t>(to - from), text);
                colours.replace(static_cast<size_t>(from), static_cast<size_t>(to - from),
                                text.size(), '\0');
                // Part of what was written, as the renderer colours a cell's code part.
                const Pos a = from + static_cast<Pos>(rng() % (text.size() + 1));
                const Pos z = a + static_cast<Pos>(rng() % 20);  // also past the end
                const auto colour = static_cast<uint8_t>(rng() % 3);
                b.SetColor(a, z, colour);
                for (Pos p = a; p < std::min<Pos>(z, b.End()); ++p)
                    colours[static_cast<size_t>(p)] = static_cast<char>(colour);
                if (i % 97 == 0) {
                    SCOPED_TRACE("columns " + std::to_string(columns) + " step " +
                                 std::to_string(i));
                    ASSERT_EQ(b.Text(0, b.End()), model);
                    ASSERT_TRUE(b.LayoutIsConsistent());
                    ExpectRowsAndColumnsAsLaidOutAfresh(b);
                    for (Pos p = 0; p < b.End(); ++p)
                        ASSERT_EQ(b.ColorAt(p), colours[static_cast<size_t>(p)]) << p;
                }
            }
            EXPECT_EQ(b.Text(0, b.End()), model);
            EXPECT_TRUE(b.LayoutIsConsistent());
            ExpectRowsAndColumnsAsLaidOutAfresh(b);
            const auto lf = model.rfind('\n');
            EXPECT_EQ(b.LastLineStart(), lf == std::string::npos ? 0 : Pos(lf + 1));
        }
}

TEST(TextBuffer, OverwritingTheLastLineFeedJoinsTheLines) {
    TextBuffer b(1 << 20);
    b.SetColumns(80);
    b.Replace(0, 0, "first\nsecond\nthird");
    EXPECT_EQ(b.LastLineStart(), 13);
    b.Replace(12, 13, "+");  // the line feed before "third"
    EXPECT_EQ(b.LastLineStart(), 6);
    EXPECT_EQ(b.RowCount(), 2);
    EXPECT_TRUE(b.LayoutIsConsistent());
}

TEST(TextBuffer, ColoursFollowTheirBytesWhenTheTailMoves) {
    TextBuffer b(1 << 20);
    b.Replace(0, 0, "abcdef");
    b.SetColor(4, 6, 1);
    b.Replace(1, 2, "XYZ");  // longer: "ef" moves two places on
    EXPECT_EQ(b.Text(0, b.End()), "aXYZcdef");
    EXPECT_EQ(b.ColorAt(5), 0);
    EXPECT_EQ(b.ColorAt(6), 1);
    EXPECT_EQ(b.ColorAt(7), 1);
    EXPECT_EQ(b.ColorAt(1), 0);
}

TEST(TextBuffer, ClampsPositionsAndStartsAgainWhenEmptied) {
    TextBuffer b(1 << 20);
    b.Replace(0, 0, "hello");
    b.Replace(-7, 1, "J");  // before the start counts as the start
    EXPECT_EQ(b.Text(-100, 100), "Jello");
    b.Replace(3, 99, "");
    EXPECT_EQ(b.Text(0, 99), "Jel");
    b.Replace(0, b.End(), "");
    EXPECT_EQ(b.Start(), 0);
    EXPECT_EQ(b.End(), 0);
    EXPECT_EQ(b.RowCount(), 1);
    b.Replace(0, 0, "x");
    EXPECT_EQ(b.Text(0, 1), "x");
}

// Past the limit, whole old lines go; positions stay those of the text ever written.
TEST(TextBuffer, HistoryDropsWholeLinesAndKeepsPositions) {
    const Pos limit = 10000;
    TextBuffer b(limit);
    b.SetColumns(40);
    std::string line;
    Pos written = 0;
    for (int i = 0; i < 5000; ++i) {
        line = "line " + std::to_string(i) + " .........................\n";
        b.Replace(b.End(), b.End(), line);
        written += static_cast<Pos>(line.size());
        ASSERT_LE(b.End() - b.Start(), limit);
        // Dropping goes a sixteenth past the limit, to the next line's start, and no further.
        if (written > limit) {
            ASSERT_GE(b.End() - b.Start(), limit - limit / 16 - static_cast<Pos>(line.size()));
        }
        // Each line is one row; the rows dropped and those kept are every row there was.
        ASSERT_EQ(b.RowsDropped() + b.RowCount(), i + 2);
    }
    EXPECT_EQ(b.End(), written);
    EXPECT_GT(b.Start(), 0);
    EXPECT_EQ(b.Text(b.Start(), b.Start() + 5), "line ");  // a whole line begins it
    EXPECT_EQ(b.Text(b.End() - static_cast<Pos>(line.size()), b.End()), line);
    EXPECT_TRUE(b.LayoutIsConsistent());
    ExpectRowsAndColumnsAsLaidOutAfresh(b);
    EXPECT_GT(b.RowsDropped(), 0);
    EXPECT_LT(b.MemoryUse(), size_t(4) << 20);
}

TEST(TextBuffer, AnEndlessLineStaysBoundedAndCutsAtRows) {
    const Pos limit = 200000;
    TextBuffer b(limit);
    b.SetColumns(64);
    std::string piece;
    for (int i = 0; i < 256; ++i)
        piece += static_cast<char>('a' + i % 26);
    size_t peak = 0;
    for (int i = 0; i < 40000; ++i) {  // 10 MB, no line feed at all
        b.Replace(b.End(), b.End(), piece);
        // the renderer's overwrite near the end, which re-lays out from its row
        b.Replace(b.End() - 3, b.End() - 2, "{}");
        peak = std::max(peak, b.MemoryUse());
    }
    EXPECT_LE(b.End() - b.Start(), limit);
    EXPECT_EQ(b.LastLineStart(), b.Start());
    EXPECT_EQ(b.Start() % 64, 0);  // cut at a visual row of the one line
    EXPECT_TRUE(b.LayoutIsConsistent());
    ExpectRowsAndColumnsAsLaidOutAfresh(b);
    EXPECT_LT(peak, size_t(2) << 20);
}

}  // namespace
