// SPDX-License-Identifier: MIT
// Dialog units from the dialog's font.
#include "dialog_units.h"

#include <QFontMetrics>
#include <QLabel>
#include <QWidget>

namespace {
// Adds half the denominator before dividing, so a non-negative result rounds to nearest with
// halves going up: 7 units at base 6 give (42 + 2) / 4 = 11 for 10.5.
int MulDiv(int n, int nNumerator, int nDenominator) {
    return (n * nNumerator + nDenominator / 2) / nDenominator;
}
}  // namespace

DialogUnits::DialogUnits(const QWidget* pDialog) {
    const QFontMetrics metrics(pDialog->font());
    // The average width as the template's own units measure it: the 52 letters, rounded.
    const int nLetters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Dividing by 26 gives twice the average width of the 52 letters, and the +1 then rounds the
    // halving up: 390 pixels make 15, then 16 / 2 = 8.
    m_nBaseX = (nLetters / 26 + 1) / 2;
    m_nBaseY = metrics.height();
}

QRect DialogUnits::Rect(int x, int y, int cx, int cy) const {
    // Position and size are rounded separately, so a right edge can lie a pixel away from x + cx
    // converted at once.
    return {MulDiv(x, m_nBaseX, 4), MulDiv(y, m_nBaseY, 8), MulDiv(cx, m_nBaseX, 4),
            MulDiv(cy, m_nBaseY, 8)};
}

QSize DialogUnits::Size(int cx, int cy) const {
    return {MulDiv(cx, m_nBaseX, 4), MulDiv(cy, m_nBaseY, 8)};
}

void PlaceControl(QWidget* pControl, const DialogUnits& units, int nId, int x, int y, int cx,
                  int cy) {
    pControl->setGeometry(units.Rect(x, y, cx, cy));
    if (nId != 0)
        pControl->setObjectName(QString::number(nId));
}

QLabel* StaticText(QWidget* pParent, const QString& strText) {
    auto* pLabel = new QLabel(strText, pParent);
    // QLabel's default format guesses at rich text, so a caption with tags would be rendered as
    // markup.
    pLabel->setTextFormat(Qt::PlainText);
    return pLabel;
}
