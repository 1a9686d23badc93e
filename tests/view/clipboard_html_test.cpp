// SPDX-License-Identifier: MIT
// Copy's HTML without a widget: spans only where the colour is not black, markup escaped, and
// control bytes shown as pictures.
#include <gtest/gtest.h>

#include <QColor>
#include <QString>

#include <string>
#include <vector>

#include "clipboard_html.h"

namespace {

TEST(ClipboardHtml, ColouredSpansEscapesAndControlPictures) {
    const std::string text = "A{07}<&>\x07\t\x7f\x85\xe9";
    const std::vector<uint8_t> colors = {0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 2, 2};
    const std::vector<QColor> palette = {QColor(0, 0, 0), QColor(255, 0, 0), QColor(0, 0, 255)};
    const QString expected =
        QStringLiteral(
            "<html><body><pre style=\"font-family: 'A &amp; &quot;B&quot;', monospace\">"
            "A<span style=\"color: #ff0000\">{07}</span>&lt;&amp;&gt;") +
        QChar(0x2407) + QChar('\t') + QChar(0x2421) +
        QStringLiteral("<span style=\"color: #0000ff\">") + QChar(0x00B7) + QChar(0xe9) +
        QStringLiteral("</span></pre></body></html>");
    EXPECT_EQ(ClipboardHtml(text, colors, palette, QStringLiteral("A & \"B\"")), expected);
}

}  // namespace
