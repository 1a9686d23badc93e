// SPDX-License-Identifier: MIT
// The link label, the About box and the mail form on real widgets (headless). A modal driver
// answers the forms and message boxes that the mail path opens; browsers and sendmail are the
// sandbox's stand-ins.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <deque>
#include <functional>

#include "about_config.h"
#include "about_dlg.h"
#include "link_label.h"
#include "link_target.h"
#include "mail_dlg.h"
#include "sandbox.h"

namespace {

// Answers each new modal window in turn with the next step; records what it saw as
// "form <SendTo line>" or "box <text>". A modal window without a step is rejected.
class ModalDriver : public QObject {
public:
    using Step = std::function<void(QWidget*)>;
    // The driver must exist before the call that opens a modal window. Such a call blocks its
    // caller, but the nested event loop it runs still delivers this timer, so Poll answers from
    // inside the block.
    explicit ModalDriver(std::deque<Step> steps) : m_steps(std::move(steps)) {
        connect(&m_timer, &QTimer::timeout, this, [this] { Poll(); });
        m_timer.start(5);
    }
    // Complete once the blocking call has returned. Tests compare the whole vector, so a window
    // too many, one too few or a changed order all fail.
    std::vector<std::string> m_seen;

private:
    void Poll() {
        QWidget* pModal = QApplication::activeModalWidget();
        // The timer fires many times while one window is open, so the window answered last is
        // skipped. m_pLast is a QPointer and turns null when that window is destroyed, so a later
        // dialog that reuses the address still counts as new.
        if (!pModal || pModal == m_pLast)
            return;
        m_pLast = pModal;
        if (auto* pForm = qobject_cast<CMailDlg*>(pModal))
            m_seen.push_back("form " + pForm->m_staticSendTo->text().toStdString());
        else if (auto* pBox = qobject_cast<QMessageBox*>(pModal))
            m_seen.push_back("box " + pBox->text().toStdString());
        else
            m_seen.push_back("other");
        // Without this rejection an unexpected window would hold its caller in the nested loop and
        // the test would hang. The text is already in m_seen by then, so the comparison still
        // reports it.
        if (m_steps.empty()) {
            static_cast<QDialog*>(pModal)->reject();
            return;
        }
        // The step leaves the queue before it runs. Should its click spin the event loop and bring
        // Poll in again, the next window gets the next step and not this one twice.
        Step step = std::move(m_steps.front());
        m_steps.pop_front();
        step(pModal);
    }
    std::deque<Step> m_steps;
    QPointer<QWidget> m_pLast;
    QTimer m_timer;
};

// Buttons are found by object name: "1" is OK or Send, "2" is Cancel. A failed ASSERT_TRUE leaves
// only this helper; the calling test goes on with the failure recorded.
void Click(QWidget* pDialog, const char* pszId) {
    auto* pButton = pDialog->findChild<QPushButton*>(pszId);
    ASSERT_TRUE(pButton);
    pButton->click();
}

// The texts are captured by value because the step runs long after this function has returned. The
// cast is unchecked, so the step must stand in the queue where a mail form opens.
ModalDriver::Step WriteAndSend(const QString& strSubject, const QString& strText) {
    return [=](QWidget* pModal) {
        auto* pForm = static_cast<CMailDlg*>(pModal);
        pForm->m_editSubject->setText(strSubject);
        pForm->m_editMessage->setPlainText(strText);
        Click(pForm, "1");
    };
}
// Only the pointer is captured, so pszId has to outlive the step; a string literal does.
ModalDriver::Step Press(const char* pszId) {
    return [=](QWidget* pModal) { Click(pModal, pszId); };
}
// For message boxes only, and only those with a standard Ok button, since button() returns null
// for one the box lacks.
ModalDriver::Step PressOk() {
    return [](QWidget* pModal) {
        static_cast<QMessageBox*>(pModal)->button(QMessageBox::Ok)->click();
    };
}

const std::string kMail = kMakerMail;

// Shows the box and paints it once, so its labels have done their first-paint work.
void ShowAndPaint(QWidget& w) {
    // grab() renders the widget and its children before it returns, so the labels' paint code has
    // run by then and the caller needs no further wait.
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.grab();
}

void SaveGrab(QWidget& w, const char* pszName) {
    // Pictures are written only when the environment variable names a directory; otherwise nothing
    // is rendered here and the tests behave the same.
    if (const char* pszDir = std::getenv("KESTREL_GRAB_DIR"))
        w.grab().save(QString::fromUtf8(pszDir) + "/" + pszName);
}

TEST(AboutBox, TemplateTextsIconAndLinks) {
    Sandbox box;
    box.InstallBrowser("webby");
    CAboutDlg dlg;
    EXPECT_EQ(dlg.windowTitle(), "About Kestrel");
    QStringList texts;
    for (QLabel* pLabel : dlg.findChildren<QLabel*>())
        texts << pLabel->text();
    EXPECT_TRUE(texts.contains("Kestrel Version 1.41"));
    EXPECT_TRUE(texts.contains(QString::fromUtf8(kMakerNotice)));
    auto* pIcon = dlg.findChild<QLabel*>("icon");
    ASSERT_TRUE(pIcon);
    // Measured in device-independent units, so the check holds at any screen scale: at a ratio of
    // 2 the pixmap has 64 by 64 pixels and still counts as 32 by 32.
    EXPECT_EQ(pIcon->pixmap().deviceIndependentSize(), QSizeF(32, 32));
    EXPECT_FALSE(dlg.windowIcon().isNull());
    auto* pOk = dlg.findChild<QPushButton*>("1");
    ASSERT_TRUE(pOk);
    EXPECT_EQ(pOk->text(), "OK");
    EXPECT_TRUE(pOk->isDefault());

    // The object names and the members must lead to the same labels, as other tests reach the
    // links through the members alone.
    EXPECT_EQ(dlg.findChild<CLinkLabel*>("1033"), dlg.m_webLink);
    EXPECT_EQ(dlg.findChild<CLinkLabel*>("1034"), dlg.m_mailLink);
    EXPECT_EQ(dlg.m_webLink->Target(), QStringLiteral("http://%1/").arg(kMakerWebHost));
    EXPECT_EQ(dlg.m_webLink->text(), QStringLiteral("Website: %1").arg(kMakerWebHost));
    EXPECT_EQ(dlg.m_mailLink->Target(), QStringLiteral("mailto:%1").arg(kMakerMail));
    EXPECT_EQ(dlg.m_mailLink->text(), QStringLiteral("Email: %1").arg(kMakerMail));

    ShowAndPaint(dlg);
    SaveGrab(dlg, "about.png");
    pOk->click();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

TEST(LinkLabel, FirstPaintSizesAndEnablesAndTheCursorIsAHand) {
    Sandbox box;
    box.InstallBrowser("webby");
    CAboutDlg dlg;
    CLinkLabel* pLink = dlg.m_webLink;
    // Has to be read before the first paint, which shrinks the label from the template's rectangle
    // to the extent of its text.
    const QSize templateSize = pLink->size();
    EXPECT_FALSE(pLink->IsPrepared());
    ShowAndPaint(dlg);
    EXPECT_TRUE(pLink->IsPrepared());
    const QFontMetrics metrics(pLink->font());
    EXPECT_EQ(pLink->size(), QSize(metrics.horizontalAdvance(pLink->text()), metrics.height()));
    EXPECT_LT(pLink->width(), templateSize.width());
    EXPECT_EQ(pLink->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(pLink->isEnabled());
    EXPECT_TRUE(dlg.m_mailLink->isEnabled());
    // Beside the text, inside the template's rectangle, is the dialog, not the link.
    EXPECT_NE(dlg.childAt(pLink->geometry().topLeft() + QPoint(templateSize.width() - 2, 1)),
              pLink);
    // The link paints in its colour: pure blue on the light face of the offscreen palette.
    const QImage image = pLink->grab().toImage();
    // One pixel of the exact colour is enough, because smoothed glyph edges blend blue with the
    // background and would not match.
    bool bBlue = false;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            bBlue = bBlue || image.pixelColor(x, y) == QColor(0, 0, 255);
    EXPECT_TRUE(bBlue);
}

TEST(LinkLabel, BothLinksDisabledWithoutBrowser) {
    Sandbox box;
    CAboutDlg dlg;
    // No browser was installed in this sandbox. The mail link is expected to be disabled along
    // with the web link, although its target is a mail address.
    ShowAndPaint(dlg);
    EXPECT_FALSE(dlg.m_webLink->isEnabled());
    EXPECT_FALSE(dlg.m_mailLink->isEnabled());
    SaveGrab(dlg, "about-no-browser.png");
}

TEST(LinkLabel, ColoursFromThePalette) {
    // Columns are the button face, the normal colour and the hover colour. COLORREF holds its
    // bytes as 0x00BBGGRR, so 0x00FF0000 is blue and 0x000000FF is red. The two light faces keep
    // these; on the dark face of 48 they become cyan (0x00FFFF00) and yellow (0x0000FFFF), and on
    // 85 a dark blue and a dark red.
    const std::tuple<QRgb, COLORREF, COLORREF> cases[] = {
        {qRgb(192, 192, 192), 0x00FF0000, 0x000000FF},
        {qRgb(212, 208, 200), 0x00FF0000, 0x000000FF},
        {qRgb(48, 48, 48), 0x00FFFF00, 0x0000FFFF},
        {qRgb(85, 85, 85), 0x006F0000, 0x0000006F},
    };
    for (const auto& [face, normal, hover] : cases) {
        QWidget parent;
        QPalette palette = parent.palette();
        palette.setColor(QPalette::Button, QColor(face));
        parent.setPalette(palette);
        CLinkLabel link(&parent);
        EXPECT_EQ(link.TextColor(), normal);
        // Asks for the hover colour directly, so no pointer has to be moved over the label.
        EXPECT_EQ(link.ChooseTextColor(kLinkHoverColor), hover);
    }
}

TEST(LinkLabel, RedUnderThePointerBlueAtTheTickAfterItLeaves) {
    Sandbox box;
    box.InstallBrowser("webby");
    CAboutDlg dlg;
    QPalette palette = dlg.palette();
    // Pins the face to a grey for which the link colours stay unchanged, as in the first row of
    // the palette table. Otherwise the platform's palette could shift them and the comparisons
    // with the constants would fail.
    palette.setColor(QPalette::Button, QColor(192, 192, 192));
    dlg.setPalette(palette);
    ShowAndPaint(dlg);
    CLinkLabel* pLink = dlg.m_webLink;
    ASSERT_EQ(pLink->TextColor(), kLinkNormalColor);

    QCursor::setPos(pLink->mapToGlobal(pLink->rect().center()));
    // qWaitFor runs the event loop and returns as soon as the condition holds; the 10000 ms are
    // only the upper limit for a slow machine.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pLink->IsHovering(); }, 10000));
    EXPECT_EQ(pLink->TextColor(), kLinkHoverColor);

    // Leaving is noticed only by the timer, not by the leave event.
    QCursor::setPos(dlg.mapToGlobal(QPoint(dlg.width() + 50, dlg.height() + 50)));
    QEvent leave(QEvent::Leave);
    // sendEvent delivers at once without turning the event loop, so no timer tick can come between
    // the leave event and the two checks that the link is still red.
    QApplication::sendEvent(pLink, &leave);
    EXPECT_TRUE(pLink->IsHovering());
    EXPECT_EQ(pLink->TextColor(), kLinkHoverColor);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pLink->IsHovering(); }, 10000));
    EXPECT_EQ(pLink->TextColor(), kLinkNormalColor);

    // A position that went stale inside the label (the pointer left the window from there)
    // does not hold the red: the leave tracking counts at the tick.
    QCursor::setPos(pLink->mapToGlobal(pLink->rect().center()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pLink->IsHovering(); }, 10000));
    // Clears Qt's record that the pointer is over the label while the cursor position stays inside
    // it, which is the stale state described above.
    pLink->setAttribute(Qt::WA_UnderMouse, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pLink->IsHovering(); }, 10000));
}

TEST(LinkLabel, ClickStartsTheBrowserWithTheTarget) {
    Sandbox box;
    box.InstallBrowser("webby");
    CAboutDlg dlg;
    ShowAndPaint(dlg);
    // The point lies near the top left corner because the label has shrunk to its text; a spot
    // further right in the template's rectangle may miss it.
    QTest::mouseClick(dlg.m_webLink, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(box.WaitForBrowserArgs(), "WebBrowser\n" + MakerWebAddress().toStdString() + "\n");
}

// A desktop entry that starts its browser through a wrapper: the whole command runs, the
// wrapper under the name WebBrowser, the browser as the wrapper starts it.
TEST(LinkLabel, WholeExecCommandStartsWithoutAShell) {
    Sandbox box;
    box.InstallBrowser("webby");
    box.Write("share/applications/webby.desktop",
              "[Desktop Entry]\nName=Fake\nExec=env KESTREL_WRAPPED=1 webby --new-window "
              "\"--title=a $HOME b\" %u\n");
    CLinkLabel link;
    EXPECT_TRUE(link.OpenTarget("x.example/?q=a;b&c=$(id)"));
    EXPECT_EQ(box.WaitForBrowserArgs(),
              "webby\n--new-window\n--title=a $HOME b\nhttp://x.example/?q=a;b&c=$(id)\n");
}

TEST(LinkLabel, OpenTargetPaths) {
    const struct {
        const char* pszLink;
        bool bResult;
        const char* pszBrowserArgs;
    } cases[] = {
        {"HTTP://X", true, "WebBrowser\nHTTP://X\n"},
        {"x.example", true, "WebBrowser\nhttp://x.example\n"},
        {"a:b", true, "WebBrowser\nhttp://a:b\n"},
        {"", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszLink);
        // A fresh sandbox for each case keeps the arguments recorded by an earlier one from
        // satisfying the wait.
        Sandbox box;
        box.InstallBrowser("webby");
        CLinkLabel link;
        // With no steps the driver rejects whatever opens, and the empty m_seen then proves that
        // neither a form nor a message box appeared.
        ModalDriver driver({});
        EXPECT_EQ(link.OpenTarget(c.pszLink), c.bResult);
        if (c.pszBrowserArgs) {
            EXPECT_EQ(box.WaitForBrowserArgs(), c.pszBrowserArgs);
        }
        EXPECT_TRUE(driver.m_seen.empty());
    }
    Sandbox box;
    CLinkLabel link;
    EXPECT_FALSE(link.OpenTarget("x.example"));  // no browser
}

TEST(MailForm, TemplateAndLimits) {
    CMailDlg dlg;
    // Set before show(), since the label carries the template's "SendTo" until the form is shown
    // and takes this string then.
    dlg.m_strSendTo = "mailto:" + QString::fromStdString(kMail);
    EXPECT_EQ(dlg.windowTitle(), "Email Message");
    EXPECT_EQ(dlg.m_staticSendTo->text(), "SendTo");
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    EXPECT_EQ(dlg.m_staticSendTo->text(), dlg.m_strSendTo);
    EXPECT_EQ(dlg.findChild<QPushButton*>("1")->text(), "Send");
    EXPECT_TRUE(dlg.findChild<QPushButton*>("1")->isDefault());
    EXPECT_EQ(dlg.findChild<QPushButton*>("2")->text(), "Cancel");

    dlg.m_editSubject->setFocus();
    // Typed key by key so that the input limit applies: of 300 characters 255 remain. The message
    // below takes 2000 in one line without being cut.
    QTest::keyClicks(dlg.m_editSubject, QString(300, QLatin1Char('s')));
    EXPECT_EQ(dlg.m_editSubject->text().size(), 255);
    QTest::keyClicks(dlg.m_editMessage, "first");
    QTest::keyClick(dlg.m_editMessage, Qt::Key_Return);
    QTest::keyClicks(dlg.m_editMessage, QString(2000, QLatin1Char('m')));
    EXPECT_TRUE(dlg.isVisible());  // Enter in the text breaks the line, it does not send
    EXPECT_EQ(dlg.m_editMessage->toPlainText(), "first\n" + QString(2000, QLatin1Char('m')));
    EXPECT_TRUE(dlg.GetSubject().isEmpty());  // captured only by Send
    dlg.m_editSubject->setText("Hello");
    SaveGrab(dlg, "mail.png");
    dlg.findChild<QPushButton*>("1")->click();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.GetSubject(), "Hello");
    EXPECT_EQ(dlg.GetMessageText(), "first\n" + QString(2000, QLatin1Char('m')));
}

struct MailCase {
    const char* pszName;
    int nSendmailStatus;  // -1: no sendmail
    std::string strLink;
    std::deque<ModalDriver::Step> steps;
    std::vector<std::string> seen;
    // What OpenTarget returns. Cancelling the form counts as true; only a mail that could not be
    // sent gives false.
    bool bResult;
    std::string strRecipient;  // the To: line sendmail received, or empty when none ran
};

TEST(SendMailTo, ThroughTheFormAndSendmail) {
    const std::string link = "mailto:" + kMail;
    const std::string sent = "box Message Sent!";
    const std::string failed = "box Cannot Access Your Email Software!";
    const std::deque<ModalDriver::Step> send = {WriteAndSend("Hello", "Line one\nLine two"),
                                                PressOk()};
    const std::string caps = "MAILTO:Kestrel@Velmora.example";
    // The part after the address makes it not plain. It is refused only after Send, so the form is
    // seen first and the failure box second.
    const std::string notPlain = "mailto:a@b.example?subject=x";
    // clang-format off
    const MailCase cases[] = {
        {"sent",                 0,  link,     send,        {"form " + link, sent},       true,  "To: " + kMail},
        {"capital MAILTO: kept", 0,  caps,     send,        {"form " + caps, sent},       true,  "To: Kestrel@Velmora.example"},
        {"sendmail fails",       1,  link,     send,        {"form " + link, failed},     false, "To: " + kMail},
        {"no sendmail: no form", -1, link,     {PressOk()}, {failed},                     false, ""},
        {"cancelled",            0,  link,     {Press("2")}, {"form " + link},            true,  ""},
        {"address not plain",    0,  notPlain, send,        {"form " + notPlain, failed}, false, ""},
    };
    // clang-format on
    for (const MailCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        Sandbox box;
        box.InstallBrowser("webby");
        if (c.nSendmailStatus >= 0)
            box.InstallSendmail(c.nSendmailStatus);
        CAboutDlg dlg;
        ShowAndPaint(dlg);
        // The steps are copied, as the driver empties its own queue while the case stays const.
        ModalDriver driver(c.steps);
        // Returns only when the form and boxes are closed, so m_seen and the sendmail records can
        // be read straight away.
        EXPECT_EQ(dlg.m_mailLink->OpenTarget(QString::fromStdString(c.strLink)), c.bResult);
        EXPECT_EQ(driver.m_seen, c.seen);
        if (c.strRecipient.empty()) {
            EXPECT_FALSE(box.Exists("sendmail-input"));
            continue;
        }
        const std::string mail = box.Read("sendmail-input");
        // rfind with position 0 tests for a prefix: the mail has to begin with the To: line,
        // followed directly by the subject.
        EXPECT_EQ(mail.rfind(c.strRecipient + "\nSubject: Hello\n", 0), 0u) << mail;
        // The empty line ends the headers, so the text must follow it unchanged.
        EXPECT_NE(mail.find("\n\nLine one\nLine two\n"), std::string::npos) << mail;
        EXPECT_EQ(box.Read("sendmail-args"), "-oi\n-t\n");
    }
}

TEST(SendMailTo, LinkWithoutColon) {
    Sandbox box;
    box.InstallSendmail(0);
    CLinkLabel link;
    // A single step suffices: without a colon the call fails before any form opens, even though
    // sendmail is installed.
    ModalDriver driver({PressOk()});
    EXPECT_FALSE(link.SendMailTo(QString::fromStdString(kMail)));
    EXPECT_EQ(driver.m_seen, std::vector<std::string>{"box Cannot Access Your Email Software!"});
}

TEST(SendMailTo, ClickOnTheMailLink) {
    Sandbox box;
    // Needed although no browser is started: without one the mail link is disabled, and a disabled
    // label would not react to the click.
    box.InstallBrowser("webby");
    box.InstallSendmail(0);
    CAboutDlg dlg;
    ShowAndPaint(dlg);
    ModalDriver driver({WriteAndSend("From the box", "Hi"), PressOk()});
    QTest::mouseClick(dlg.m_mailLink, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(driver.m_seen,
              (std::vector<std::string>{"form mailto:" + kMail, "box Message Sent!"}));
    EXPECT_NE(box.Read("sendmail-input").find("Subject: From the box\n"), std::string::npos);
}

}  // namespace
