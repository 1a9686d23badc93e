// SPDX-License-Identifier: MIT
// Dialog templates in dialog units: a horizontal unit is a quarter of the font's average
// character width, a vertical unit an eighth of its height, so a template keeps its proportions
// in whatever font the desktop gives. The main window and the About box's dialogs are laid out
// by it.
#pragma once

#include <QRect>
#include <QSize>

class QFont;
class QLabel;
class QString;
class QWidget;

class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);
    // The units of the dialog's own font.
    explicit DialogUnits(const QWidget* pDialog);

    int X(int units) const;
    int Y(int units) const;
    QRect Rect(int x, int y, int cx, int cy) const;
    QSize Size(int cx, int cy) const;

private:
    int m_nBaseX;
    int m_nBaseY;
};

// Places pControl at a template rectangle and, when it has an id, names it by the id.
void PlaceControl(QWidget* pControl, const DialogUnits& units, int nId, int x, int y, int cx,
                  int cy);

// A static text of a template: plain text, shown as written.
QLabel* StaticText(QWidget* pParent, const QString& strText);
