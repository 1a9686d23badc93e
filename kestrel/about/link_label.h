// SPDX-License-Identifier: MIT
// CLinkLabel: a static text that acts as a link. It sizes itself to its text on first paint,
// paints in a colour that stands out against the dialog's button face (blue, red under the
// pointer), is enabled only when a web browser is found, and opens its target when clicked: a
// web address in the browser, a "mailto:" link in the mail form.
#pragma once

#include <QBasicTimer>
#include <QString>
#include <QWidget>

#include "link_color.h"

class CLinkLabel : public QWidget {
    Q_OBJECT

public:
    explicit CLinkLabel(QWidget* pParent = nullptr);
    ~CLinkLabel() override;

    // The caption; the owner sets it, the label never changes it.
    void setText(const QString& strText);
    QString text() const { return m_strText; }

    virtual bool CanOpenTarget();
    virtual void SetTarget(const QString& strTarget);
    // False, opening nothing, for an empty link.
    virtual bool OpenTarget(const QString& strLink);

    // The contrast search against this label's button-face colour; the window-text colour when
    // it finds none.
    COLORREF ChooseTextColor(COLORREF crWanted) const;
    static int GetBrightness(COLORREF cr) { return ::GetBrightness(cr); }

    // The browser's program path; false, with the path empty, when there is none.
    bool FindBrowser(QString& strPath);
    // Starts the browser with the completed address; shows nothing either way.
    bool OpenInBrowser(const QString& strLink);
    // Runs the mail form for the whole "mailto:" link and sends the message; shows the result.
    bool SendMailTo(const QString& strLink);

    QString Target() const { return m_strTarget; }
    COLORREF TextColor() const { return m_crText; }
    bool IsHovering() const { return m_bHover; }
    bool IsPrepared() const { return m_bPrepared; }

    // Timer 1 of the label: how often it looks whether the pointer has left.
    static constexpr int kHoverPeriodMs = 200;

protected:
    void paintEvent(QPaintEvent* pEvent) override;
    void enterEvent(QEnterEvent* pEvent) override;
    void mouseMoveEvent(QMouseEvent* pEvent) override;
    void mouseReleaseEvent(QMouseEvent* pEvent) override;
    void timerEvent(QTimerEvent* pEvent) override;

private:
    void CtlColor();
    void OnNcHitTest();
    void OnTimer();
    void OnClicked();

    bool m_bHover;
    QString m_strTarget;
    bool m_bPrepared;
    COLORREF m_crText;

    QString m_strText;
    QBasicTimer m_hoverTimer;
};
