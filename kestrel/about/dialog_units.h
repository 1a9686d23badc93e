// SPDX-License-Identifier: MIT
// Dialog templates in dialog units: a horizontal unit is a quarter of the font's average
// character width, a vertical unit an eighth of its height, so a template keeps its proportions
// in whatever font the desktop gives.
#pragma once

#include <QRect>
#include <QSize>

class QWidget;

class DialogUnits {
public:
    explicit DialogUnits(const QWidget* pDialog);
    QRect Rect(int x, int y, int cx, int cy) const;
    QSize Size(int cx, int cy) const;

private:
    int m_nBaseX;
    int m_nBaseY;
};

// Places pControl at a template rectangle and, when it has an id, names it by the id.
void PlaceControl(QWidget* pControl, const DialogUnits& units, int nId, int x, int y, int cx,
                  int cy);

class QLabel;
class QString;

// A static text of a template: plain text, shown as written.
QLabel* StaticText(QWidget* pParent, const QString& strText);
