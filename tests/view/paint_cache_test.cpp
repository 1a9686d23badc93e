// SPDX-License-Identifier: MIT
// The pane painted from cell pictures looks as it does painted as text: every byte value in each
// display mode, with a selection shown, at device-pixel ratios 1 and 2, and in the window's own
// backing store after painting frame by frame while text streams in and scrolls.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "terminal_view.h"

namespace {

using Pos = TextPane::Pos;

// A pixel may differ by this much in a channel (of 255): ink that reaches into a neighbouring cell
// is laid over that cell's own ink afterwards, where the text path lays the black glyphs first and
// the red ones over them; where a black and a red glyph overlap, the order moves a channel by up
// to 5.
constexpr int kTolerance = 8;

struct Difference {
    int pixels = 0;  // beyond the tolerance
    int most = 0;    // largest channel difference
};

Difference Compare(const QImage& a, const QImage& b) {
    Difference d;
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    if (x.size() != y.size()) {
        d.pixels = -1;
        return d;
    }
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            const int diff = std::max({std::abs(qRed(p[col]) - qRed(q[col])),
                                       std::abs(qGreen(p[col]) - qGreen(q[col])),
                                       std::abs(qBlue(p[col]) - qBlue(q[col]))});
            d.most = std::max(d.most, diff);
            if (diff > kTolerance) {
                ++d.pixels;
            }
        }
    }
    return d;
}

class PaintCache : public testing::Test {
protected:
    CTerminalView view;
    void SetUp() override {
        view.resize(640, 480);
        view.show();
        QApplication::processEvents();
        view.SetFaceName(QStringLiteral("Courier"));
        view.m_bCanBackspace = false;
    }
    void RenderAllBytes(uint8_t mode, int times = 1) {
        view.m_nDisplayMode = mode;
        for (int t = 0; t < times; ++t) {
            for (int b = 0; b < 256; ++b)
                view.RenderByte(b);
        }
    }
    void Drag(QPoint from, QPoint to) {
        QWidget* vp = view.viewport();
        QMouseEvent press(QEvent::MouseButtonPress, from, vp->mapToGlobal(from), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(vp, &press);
        QMouseEvent move(QEvent::MouseMove, to, vp->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(vp, &move);
        QMouseEvent release(QEvent::MouseButtonRelease, to, vp->mapToGlobal(to), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(vp, &release);
    }
    // A selection from the middle of the first visible row to the middle of the fourth-last.
    void SelectMiddle() {
        const QRect r = view.GetRect();
        const QPoint from(r.width() / 2, 5);
        const QPoint to(r.width() / 3, std::max(10, r.height() - 60));
        Drag(from, to);
        Pos a = 0, b = 0;
        view.GetUserSel(a, b);
        ASSERT_LT(a, b);
    }
    QImage Paint(bool cached, qreal dpr) {
        view.SetCachedPainting(cached);
        QWidget* vp = view.viewport();
        QImage img(vp->size() * dpr, QImage::Format_ARGB32_Premultiplied);
        img.setDevicePixelRatio(dpr);
        img.fill(Qt::green);  // every pixel must be painted
        vp->render(&img);
        return img;
    }
    // The viewport as the window's backing store holds it.
    QImage OnScreen() {
        QWidget* vp = view.viewport();
        const QPoint at = vp->mapTo(vp->window(), QPoint(0, 0));
        return vp->screen()
            ->grabWindow(vp->window()->winId(), at.x(), at.y(), vp->width(), vp->height())
            .toImage();
    }
};

TEST_F(PaintCache, EveryByteInEveryModeLooksAlikeAtRatiosOneAndTwo) {
    const uint8_t modes[] = {MODE_ASCII_ONLY, MODE_CHARACTERS_ONLY, MODE_PRINTABLE_ONLY,
                             MODE_CHARACTERS_AND_ASCII, MODE_PRINTABLE_OR_AUTO_ASCII};
    for (const uint8_t mode : modes) {
        view.EraseAll();
        RenderAllBytes(mode);
        view.SetSel(-1, -1);
        SelectMiddle();
        for (const qreal dpr : {1.0, 2.0}) {
            const QImage text = Paint(false, dpr);
            const QImage cached = Paint(true, dpr);
            const Difference d = Compare(text, cached);
            EXPECT_EQ(d.pixels, 0)
                << "mode " << int(mode) << " at ratio " << dpr << ", largest difference " << d.most;
            if (d.pixels != 0 || std::getenv("PC_SHOTS")) {
                text.save(QStringLiteral("paint_cache_text_%1_%2.png").arg(mode).arg(dpr));
                cached.save(QStringLiteral("paint_cache_cached_%1_%2.png").arg(mode).arg(dpr));
            }
        }
    }
}

// Frame by frame the pane keeps rows, moves them when the text scrolls and draws only what
// changed; what the window then holds is still what the text path draws at once.
TEST_F(PaintCache, FrameByFrameTheBackingStoreHoldsTheTextPathsPicture) {
    int64_t now = 1000;
    view.SetFrameClock([&] { return now; });
    view.SetCachedPainting(true);
    view.m_nDisplayMode = MODE_CHARACTERS_AND_ASCII;
    const int64_t rowsBefore = view.RowsDrawn();
    for (int chunk = 0; chunk < 40; ++chunk) {
        for (int i = 0; i < 64; ++i)
            view.RenderByte((chunk * 64 + i) & 0xFF);
        if (chunk == 20)
            SelectMiddle();
        now += TextPane::kFrameMs;
        QApplication::processEvents();
    }
    ASSERT_GT(view.GetFirstVisibleLine(), 0);  // it has scrolled
    ASSERT_GT(view.RowsDrawn(), rowsBefore);
    // Scrolled back and forth by a few rows, as with the scroll bar: rows move.
    for (const int lines : {-3, -2, 1}) {
        view.LineScroll(lines);
        now += TextPane::kFrameMs;
        view.UpdateNow();
        QApplication::processEvents();
    }
    now += TextPane::kFrameMs;
    view.UpdateNow();
    QApplication::processEvents();
    const QImage shown = OnScreen();
    const QImage text = Paint(false, 1.0);
    const Difference d = Compare(text, shown);
    EXPECT_EQ(d.pixels, 0) << "largest difference " << d.most;
    if (d.pixels != 0) {
        text.save(QStringLiteral("paint_cache_frames_text.png"));
        shown.save(QStringLiteral("paint_cache_frames_shown.png"));
    }
}

// Hidden, the pane paints nothing however much arrives; shown again, it shows all of it.
TEST_F(PaintCache, AHiddenPanePaintsNothingAndShowsAllWhenShown) {
    view.m_nDisplayMode = MODE_CHARACTERS_AND_ASCII;
    RenderAllBytes(MODE_CHARACTERS_AND_ASCII);
    QApplication::processEvents();
    view.hide();
    const int64_t paints = view.PaintCount();
    int64_t now = 1000;
    view.SetFrameClock([&] { return now; });
    for (int frame = 0; frame < 10; ++frame) {
        RenderAllBytes(MODE_CHARACTERS_AND_ASCII);
        now += TextPane::kFrameMs;
        view.UpdateNow();
        QApplication::processEvents();
    }
    EXPECT_EQ(view.PaintCount(), paints);
    view.show();
    QApplication::processEvents();
    EXPECT_GT(view.PaintCount(), paints);
    const Difference d = Compare(Paint(false, 1.0), OnScreen());
    EXPECT_EQ(d.pixels, 0) << "largest difference " << d.most;
}

// A control byte's cell holds its two digits, each at least 40 % of the line high.
TEST_F(PaintCache, ControlCellDigitsAreLarge) {
    view.m_nDisplayMode = MODE_CHARACTERS_ONLY;
    view.RenderByte(0x1B);
    view.RenderByte('\n');
    const int lineHeight = view.PosFromChar(2).y() - view.PosFromChar(0).y();
    ASSERT_GT(lineHeight, 0);
    const int left = view.PosFromChar(0).x();
    const int right = view.PosFromChar(1).x();
    for (const qreal dpr : {1.0, 2.0}) {
        const QImage img = Paint(true, dpr).convertToFormat(QImage::Format_RGB32);
        // Rows of the cell holding ink (dark pixels, not the light tint), as runs.
        std::vector<int> runs;
        bool inRun = false;
        for (int y = 0; y < int(lineHeight * dpr); ++y) {
            bool ink = false;
            for (int x = int(left * dpr); x < int(right * dpr); ++x)
                ink = ink || qGray(img.pixel(x, y)) < 128;
            if (ink && !inRun)
                runs.push_back(0);
            if (ink)
                ++runs.back();
            inRun = ink;
        }
        ASSERT_EQ(runs.size(), 2u) << "ratio " << dpr;
        for (const int run : runs)
            EXPECT_GE(run, 0.4 * lineHeight * dpr) << "ratio " << dpr;
    }
}

}  // namespace

// A paint of rows below the text's end alone (a pane grown taller than its few lines, a region
// at the bottom): nothing is read past the last row, and those rows are blank.
TEST_F(PaintCache, RowsBelowTheTextPaintBlank) {
    view.m_nDisplayMode = MODE_PRINTABLE_OR_AUTO_ASCII;
    for (char c : std::string("one\ntwo\n"))
        view.RenderByte(static_cast<uint8_t>(c));
    view.resize(640, 1200);
    QApplication::processEvents();
    QWidget* vp = view.viewport();
    const QRect bottom(0, vp->height() - 40, vp->width(), 40);
    vp->repaint(bottom);
    const QImage shown = OnScreen();
    for (int y = bottom.top(); y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            ASSERT_EQ(shown.pixel(x, y) | 0xff000000u, 0xffffffffu) << x << "," << y;
}
