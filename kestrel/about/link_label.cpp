// SPDX-License-Identifier: MIT
// The link label: first paint, hover, click, and the two ways a link opens.
#include "link_label.h"

#include <QCursor>
#include <QFile>
#include <QMouseEvent>
#include <QPainter>

#include "browser_lookup.h"
#include "dialog_services.h"
#include "link_target.h"
#include "mail_dlg.h"
#include "mail_send.h"
#include "process_start.h"

namespace {

COLORREF ToColorRef(const QColor& color) {
    return static_cast<COLORREF>(color.red()) | static_cast<COLORREF>(color.green()) << 8 |
           static_cast<COLORREF>(color.blue()) << 16;
}

QColor FromColorRef(COLORREF cr) {
    return {static_cast<int>(cr & 0xFF), static_cast<int>((cr >> 8) & 0xFF),
            static_cast<int>((cr >> 16) & 0xFF)};
}

// The mail path's results, in the program's own message box.
void ShowMailResult(QWidget* pParent, const QString& strText) {
    MessageBox(pParent, strText, QStringLiteral("Kestrel"), MB_OK);
}

}  // namespace

CLinkLabel::CLinkLabel(QWidget* pParent)
    : QWidget(pParent),
      m_bHover(false),
      m_strTarget(MakerWebAddress()),
      m_bPrepared(false),
      m_crText(ChooseTextColor(kLinkNormalColor)) {
    setMouseTracking(true);
    // The pointing hand stands for the link cursor: this label's own, not its class's. Set
    // before the label has a window, it shows only while the pointer is over the label; set
    // at the first paint, the window system would put it over the whole face of the box
    // until the pointer next crossed a control.
    setCursor(Qt::PointingHandCursor);
}

CLinkLabel::~CLinkLabel() = default;

void CLinkLabel::setText(const QString& strText) {
    m_strText = strText;
    update();
}

bool CLinkLabel::CanOpenTarget() {
    QString strPath;
    return FindBrowser(strPath);
}

void CLinkLabel::SetTarget(const QString& strTarget) {
    m_strTarget = strTarget;
}

bool CLinkLabel::OpenTarget(const QString& strLink) {
    if (strLink.isEmpty())
        return false;
    if (IsMailtoLink(strLink))
        return SendMailTo(strLink);
    return OpenInBrowser(strLink);
}

COLORREF CLinkLabel::ChooseTextColor(COLORREF crWanted) const {
    return ::ChooseTextColor(crWanted, ToColorRef(palette().color(QPalette::Button)),
                             ToColorRef(palette().color(QPalette::WindowText)));
}

bool CLinkLabel::FindBrowser(QString& strPath) {
    strPath = QFile::decodeName(FindBrowserProgram().c_str());
    return !strPath.isEmpty();
}

bool CLinkLabel::OpenInBrowser(const QString& strLink) {
    const QString strAddress = CompleteWebAddress(strLink);
    const std::optional<BrowserEntry> browser = FindBrowserEntry();
    if (!browser)
        return false;
    // The whole command of the desktop entry (a wrapper such as "env VAR=1 browser" included),
    // its program started under the name WebBrowser; no shell, the address one argument.
    std::vector<std::string> command = ExecCommand(*browser, strAddress.toStdString());
    if (command.empty())
        return false;
    command.front() = "WebBrowser";
    return StartDetached(browser->strProgram, command);
}

bool CLinkLabel::SendMailTo(const QString& strLink) {
    const qsizetype nColon = strLink.indexOf(QLatin1Char(':'));
    // Mail counts as present when a sendmail program is there; without one the form is not shown.
    if (nColon >= 0 && !FindSendmail().empty()) {
        CMailDlg dlg(window());
        dlg.m_strSendTo = strLink;
        if (dlg.exec() != QDialog::Accepted)
            return true;
        if (SendMapiMail(strLink.mid(nColon + 1), dlg.GetSubject(), dlg.GetMessageText(),
                         window())) {
            ShowMailResult(window(), QStringLiteral("Message Sent!"));
            return true;
        }
    }
    ShowMailResult(window(), QStringLiteral("Cannot Access Your Email Software!"));
    return false;
}

void CLinkLabel::CtlColor() {
    if (m_bPrepared)
        return;
    const QFontMetrics metrics(font());
    resize(metrics.horizontalAdvance(m_strText), metrics.height());
    update();
    m_bPrepared = true;
    setEnabled(CanOpenTarget());
}

void CLinkLabel::paintEvent(QPaintEvent*) {
    CtlColor();
    QPainter painter(this);
    painter.setPen(isEnabled() ? FromColorRef(m_crText)
                               : palette().color(QPalette::Disabled, QPalette::WindowText));
    // No background of its own: the dialog's face shows through.
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, m_strText);
}

void CLinkLabel::OnNcHitTest() {
    if (m_bHover)
        return;
    m_crText = ChooseTextColor(kLinkHoverColor);
    update();
    m_hoverTimer.start(kHoverPeriodMs, this);
    m_bHover = true;
}

void CLinkLabel::OnTimer() {
    // Where the pointer position is only known from this program's own pointer events (Wayland),
    // it goes stale once the pointer has left the window: the enter and leave tracking decides
    // then.
    const bool bInside = QRect(mapToGlobal(QPoint(0, 0)), size()).contains(QCursor::pos());
    if (bInside && underMouse())
        return;
    m_hoverTimer.stop();
    m_bHover = false;
    m_crText = ChooseTextColor(kLinkNormalColor);
    update();
}

void CLinkLabel::OnClicked() {
    OpenTarget(m_strTarget);
}

void CLinkLabel::enterEvent(QEnterEvent* pEvent) {
    // A disabled label gets no hit tests: its pointer input belongs to the dialog.
    if (isEnabled())
        OnNcHitTest();
    QWidget::enterEvent(pEvent);
}

void CLinkLabel::mouseMoveEvent(QMouseEvent* pEvent) {
    OnNcHitTest();
    QWidget::mouseMoveEvent(pEvent);
}

void CLinkLabel::mouseReleaseEvent(QMouseEvent* pEvent) {
    if (m_bPrepared && pEvent->button() == Qt::LeftButton &&
        rect().contains(pEvent->position().toPoint()))
        OnClicked();
    QWidget::mouseReleaseEvent(pEvent);
}

void CLinkLabel::timerEvent(QTimerEvent* pEvent) {
    if (pEvent->timerId() == m_hoverTimer.timerId())
        OnTimer();
    QWidget::timerEvent(pEvent);
}
