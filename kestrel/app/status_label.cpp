// SPDX-License-Identifier: MIT
#include "status_label.h"

#include <QPainter>
#include <QStyle>

// Paints one line of text, shortened afresh for the current width at each paint, so a resize needs
// no extra step. SetText keeps the whole text, from which the tooltip and the size hint are taken.
CStatusLabel::CStatusLabel(QWidget* pParent) : QWidget(pParent) {
    setFocusPolicy(Qt::NoFocus);
}

void CStatusLabel::SetText(const QString& text) {
    if (text == m_text)
        return;
    m_text = text;
    setToolTip(text);
    update();
}

QString CStatusLabel::ShownText() const {
    return fontMetrics().elidedText(m_text, Qt::ElideMiddle, width());
}

QSize CStatusLabel::sizeHint() const {
    return {fontMetrics().horizontalAdvance(m_text), fontMetrics().height()};
}

void CStatusLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, ShownText());
}
