// SPDX-License-Identifier: MIT
// Dialog units from the dialog's font.
#include "dialog_units.h"

#include <QFontMetrics>
#include <QLabel>
#include <QWidget>

#include <algorithm>

namespace {
int MulDiv(int n, int nNumerator, int nDenominator) {
    return (n * nNumerator + nDenominator / 2) / nDenominator;
}
}  // namespace

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    // The average width as the template's own units measure it: the 52 letters, rounded. A
    // unit is at least a pixel, so no font, however small, lays a template out at nothing.
    const int nLetters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    m_nBaseX = std::max(1, (nLetters / 26 + 1) / 2);
    m_nBaseY = std::max(1, metrics.height());
}

DialogUnits::DialogUnits(const QWidget* pDialog) : DialogUnits(pDialog->font()) {}

int DialogUnits::X(int units) const {
    return MulDiv(units, m_nBaseX, 4);
}

int DialogUnits::Y(int units) const {
    return MulDiv(units, m_nBaseY, 8);
}

QRect DialogUnits::Rect(int x, int y, int cx, int cy) const {
    return {X(x), Y(y), X(cx), Y(cy)};
}

QSize DialogUnits::Size(int cx, int cy) const {
    return {X(cx), Y(cy)};
}

void PlaceControl(QWidget* pControl, const DialogUnits& units, int nId, int x, int y, int cx,
                  int cy) {
    pControl->setGeometry(units.Rect(x, y, cx, cy));
    if (nId != 0)
        pControl->setObjectName(QString::number(nId));
}

QLabel* StaticText(QWidget* pParent, const QString& strText) {
    auto* pLabel = new QLabel(strText, pParent);
    pLabel->setTextFormat(Qt::PlainText);
    return pLabel;
}
