// SPDX-License-Identifier: MIT
// The window at start-up where the template at the desktop's font would be too large for the
// screen: run on a 1280 by 1024 screen with a font half as large again (WINDOW_FIT_FONT_SCALE),
// at scale 1.5 there, and at scale 2 on a 2560 by 1440 screen (see CMakeLists.txt). The window fits
// the screen's available area with every control inside it, none over another, and every text
// within its control.
#include <QAbstractButton>
#include <QApplication>
#include <QFrame>
#include <QMenuBar>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "event_pump.h"
#include "terminal_dlg.h"
#include "terminal_view.h"
#include "window_size.h"

using namespace std::chrono_literals;

namespace {

TEST(WindowFit, TheWindowFitsTheScreenWithEveryControlReachable) {
    QTemporaryDir ports;
    ASSERT_TRUE(ports.isValid());
    qputenv("TTYLINE_DEVICE_DIR", ports.path().toLocal8Bit());
    setenv("TTYLINE_COM1", "/nonexistent/ttyS0", 1);  // never the machine's own COM1
    CTerminalDlg dlg;
    dlg.m_args = {"kestrel"};
    dlg.OnInitDialog();
    dlg.show();
    testing_support::pumpFor(50ms);

    const QSize room = dlg.screen()->availableGeometry().size() - kFrameAllowance;
    std::printf("screen %dx%d, window %dx%d, font %.1f pt, %d px\n",
                dlg.screen()->availableGeometry().width(),
                dlg.screen()->availableGeometry().height(), dlg.width(), dlg.height(),
                dlg.font().pointSizeF(), QFontInfo(dlg.font()).pixelSize());
    EXPECT_LE(dlg.width(), room.width());
    EXPECT_LE(dlg.height(), room.height());
    EXPECT_EQ(dlg.minimumSize(), dlg.size());

    std::vector<QWidget*> controls;
    for (QWidget* w : dlg.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!w->isVisibleTo(&dlg))
            continue;
        EXPECT_TRUE(dlg.rect().contains(w->geometry()))
            << w->objectName().toStdString() << " lies outside the window";
        auto* frame = qobject_cast<QFrame*>(w);
        const bool line = frame && frame->frameShape() == QFrame::HLine;
        if (!line && !qobject_cast<QMenuBar*>(w))
            controls.push_back(w);
        if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            const QString text = b->text().remove(QLatin1Char('&'));
            EXPECT_LE(b->fontMetrics().horizontalAdvance(text), b->width())
                << text.toStdString() << " does not fit its control";
        }
    }
    for (size_t i = 0; i < controls.size(); ++i)
        for (size_t j = i + 1; j < controls.size(); ++j)
            EXPECT_FALSE(controls[i]->geometry().intersects(controls[j]->geometry()))
                << controls[i]->objectName().toStdString() << " overlaps "
                << controls[j]->objectName().toStdString();
    dlg.m_terminal->GoOffLine(true);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    // A desktop theme's larger font.
    if (const char* scale = std::getenv("WINDOW_FIT_FONT_SCALE")) {
        QFont font = QApplication::font();
        font.setPointSizeF(font.pointSizeF() * std::atof(scale));
        QApplication::setFont(font);
    }
    return RUN_ALL_TESTS();
}
