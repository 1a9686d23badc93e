// SPDX-License-Identifier: MIT
// The status line's widget: one line of text, shortened in the middle with an ellipsis when the
// window is too narrow for it, the whole text in its tooltip.
#pragma once

#include <QString>
#include <QWidget>

class CStatusLabel : public QWidget {
    Q_OBJECT

public:
    explicit CStatusLabel(QWidget* pParent = nullptr);

    // Repaints only when the text differs from the one shown.
    void SetText(const QString& text);
    QString Text() const { return m_text; }
    // The text as it fits the width now.
    QString ShownText() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
};
