// SPDX-License-Identifier: MIT
#include "terminal_dlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QKeySequence>
#include <QLabel>
#include <QMenuBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QShortcut>

#include <algorithm>

#include "capture_writer.h"
#include "command_line.h"
#include "dialog_units.h"
#include "line_errors.h"
#include "panel_lists.h"
#include "port_list.h"
#include "status_label.h"
#include "terminal_view.h"
#include "window_size.h"

namespace {

constexpr int kTemplateWidth = 617;
constexpr int kTemplateHeight = 285;
constexpr int kErrorTimerPeriod = 1000;
// The pane gives up the status line's height, so the window keeps the template's size.
constexpr int kPaneHeight = 237;
constexpr int kStatusTop = 246;
constexpr int kStatusHeight = 10;

QStringList DefaultArguments() {
    return QCoreApplication::arguments();
}

// Pop-up lists that drop down and scroll, whatever the desktop's style would do: some styles
// open every entry at once, and the port list has 255.
class DropDownListStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_ComboBox_Popup)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

QStyle* ListStyle() {
    // One for the process, ending with the application, after every window.
    static QPointer<QStyle> style;
    if (!style) {
        style = new DropDownListStyle;
        style->setParent(QCoreApplication::instance());
    }
    return style;
}

constexpr int kListRows = 16;

// The window's size for a font: the template in its dialog units, and the menu bar above.
QSize TemplatePixels(const QFont& font) {
    const DialogUnits du(font);
    QMenuBar probe;
    probe.setFont(font);
    probe.addMenu(QStringLiteral("F&ile"));
    return {du.X(kTemplateWidth), probe.sizeHint().height() + du.Y(kTemplateHeight)};
}

QRect AvailableArea(const QWidget* w) {
    const QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

}  // namespace

CTerminalView* (*CTerminalDlg::s_pfnCreateTerminalView)(QWidget*) = nullptr;

CTerminalDlg::CTerminalDlg(QWidget* pParent)
    : QDialog(pParent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                           Qt::WindowCloseButtonHint) {
    std::copy(kBaudRates.begin(), kBaudRates.end(), m_dwBaudRates);
    for (const QString& arg : DefaultArguments())
        m_args.push_back(arg.toStdString());
    m_hIcon.addFile(QStringLiteral(":/kestrel/icons/kestrel-16.png"));
    m_hIcon.addFile(QStringLiteral(":/kestrel/icons/kestrel-32.png"));
    m_hIcon.addFile(QStringLiteral(":/kestrel/icons/kestrel-48.png"));
    m_hIcon.addFile(QStringLiteral(":/kestrel/icons/kestrel-256.png"));
    setWindowTitle(QStringLiteral("Kestrel"));
    FitFontToScreen();
    CreateMenu();
    CreateControls();
    ConnectMessageMap();
    m_timer1.setInterval(kErrorTimerPeriod);
    m_statusTimer.setSingleShot(true);
    m_statusTimer.setInterval(kStatusPeriod);
    m_statusAge.start();
}

void CTerminalDlg::FitFontToScreen() {
    // A larger desktop font makes the template larger: past the screen, Close and the page
    // buttons could not be reached. The window then takes the largest font at which it fits.
    const QRect area = AvailableArea(this);
    const QFont base = font();
    if (area.isEmpty() || base.pointSizeF() <= 0)
        return;
    const QSize room = area.size() - kFrameAllowance;
    const double size = FittingPointSize(
        base.pointSizeF(),
        [&base](double pointSize) {
            QFont f = base;
            f.setPointSizeF(pointSize);
            return TemplatePixels(f);
        },
        room);
    if (size < base.pointSizeF()) {
        QFont fitted = base;
        fitted.setPointSizeF(size);
        setFont(fitted);
    }
}

CTerminalDlg::~CTerminalDlg() {
    m_timer1.stop();
    m_statusTimer.stop();
    disconnect(m_terminal, nullptr, this, nullptr);
    m_terminal->m_onChainMessage = nullptr;
    OnDestroy();
    StopCapture();
}

int CTerminalDlg::DoModal() {
    OnInitDialog();
    return exec();
}

void CTerminalDlg::CreateMenu() {
    // Each item is named by its command id and carries the id as its data.
    auto item = [this](QMenu* menu, const QString& text, int id, void (CTerminalDlg::*handler)()) {
        QAction* action = menu->addAction(text, this, handler);
        action->setObjectName(QString::number(id));
        action->setData(id);
        return action;
    };
    m_menuBar = new QMenuBar(this);
    QMenu* file = m_menuBar->addMenu(QStringLiteral("F&ile"));
    item(file, QStringLiteral("&Open..."), 32771, &CTerminalDlg::OnFileOpen);
    item(file, QStringLiteral("&Save"), 32772, &CTerminalDlg::OnFileSave);
    item(file, QStringLiteral("Save &As..."), 32773, &CTerminalDlg::OnFileSaveAs);
    file->addSeparator();
    m_actCapture = item(file, QStringLiteral("&Capture..."), 32776, &CTerminalDlg::OnFileCapture);
    m_actSendFile =
        item(file, QStringLiteral("Send &File..."), 32777, &CTerminalDlg::OnFileSendFile);
    file->addSeparator();
    item(file, QStringLiteral("E&xit"), 1, &CTerminalDlg::OnOK);
    QMenu* edit = m_menuBar->addMenu(QStringLiteral("Edi&t"));
    item(edit, QStringLiteral("&Copy"), 32774, &CTerminalDlg::OnEditCopy);
    item(edit, QStringLiteral("&Paste"), 32775, &CTerminalDlg::OnEditPaste);
    QMenu* help = m_menuBar->addMenu(QStringLiteral("&Help"));
    // Both Help items carry command 16. The first keeps the name "16", so a look-up by the id
    // finds it as before; the second's name tells it apart.
    m_actContact = item(help, QStringLiteral("&Contact Velmora..."), 16, &CTerminalDlg::OnAppAbout);
    m_actAbout = item(help, QStringLiteral("&About..."), 16, &CTerminalDlg::OnAppAbout);
    m_actAbout->setObjectName(QStringLiteral("16.about"));
}

void CTerminalDlg::CreateControls() {
    const DialogUnits du(font());
    const int top = m_menuBar->sizeHint().height();
    auto place = [&](QWidget* w, int id, int x, int y, int cx, int cy, unsigned anchor = kStay) {
        if (id != 0)
            w->setObjectName(QString::number(id));
        QRect r = du.Rect(x, y, cx, cy);
        r.translate(0, top);
        w->setGeometry(r);
        m_placements.push_back({w, r, anchor});
        return w;
    };
    auto button = [&](int id, const char* text, int x, int y, int cx, int cy,
                      unsigned anchor = kStay) {
        auto* b = new QPushButton(QString::fromLatin1(text), this);
        b->setAutoDefault(false);
        place(b, id, x, y, cx, cy, anchor);
        return b;
    };
    auto checkBox = [&](int id, const char* text, int x, int y, int cx, int cy,
                        unsigned anchor = kStay) {
        auto* c = new QCheckBox(QString::fromLatin1(text), this);
        place(c, id, x, y, cx, cy, anchor);
        return c;
    };
    auto list = [&](QComboBox* c, int id, int x, int y, int cx) {
        c->setEditable(false);
        c->setStyle(ListStyle());
        c->setMaxVisibleItems(kListRows);
        // The template's height is that of the opened list; closed, a list is one line high,
        // and never reaches the control 19 units below it, as a small font's style would.
        place(c, id, x, y, cx, 12);
        const int room = du.Y(y + 19) - du.Y(y) - 1;
        c->setFixedHeight(std::min(room, std::max(c->sizeHint().height(), du.Y(12))));
        m_placements.back().rect.setHeight(c->height());
        return c;
    };
    auto label = [&](const char* text, int x, int y, int cx, int cy) {
        auto* l = new QLabel(QString::fromLatin1(text), this);
        place(l, 0, x, y, cx, cy);
        return l;
    };
    auto separator = [&](int x, int y, int cx, unsigned anchor = kStay) {
        auto* f = new QFrame(this);
        f->setFrameShape(QFrame::HLine);
        f->setFrameShadow(QFrame::Sunken);
        place(f, 0, x, y, cx, 1, anchor);
        f->setFixedHeight(2);
        m_placements.back().rect.setHeight(2);
    };
    constexpr unsigned kBottomRight = kFollowRight | kFollowBottom;

    // Template order, which is also the tab order.
    m_terminal = s_pfnCreateTerminalView ? s_pfnCreateTerminalView(this) : new CTerminalView(this);
    place(m_terminal, 1000, 150, 7, 460, kPaneHeight, kGrowWidth | kGrowHeight);
    // "C&lose" and "C&LR" share the mnemonic L: Alt+L is CLR's alone, so that a slip of the
    // keypad never ends the program. Close keeps its button, Alt+F4 and the title bar.
    m_btnClose = button(1, "C&lose", 560, 264, 50, 14, kBottomRight);
    m_btnClose->setShortcut(QKeySequence());
    static const char* const kDigits[16] = {"&0", "&1", "&2", "&3", "&4", "&5", "&6", "&7",
                                            "&8", "&9", "&A", "&B", "&C", "&D", "&E", "&F"};
    for (int digit = 0; digit < 16; ++digit) {
        // Rows from the top: C D E F, 8 9 A B, 4 5 6 7, 0 1 2 3.
        const int row = 3 - digit / 4;
        const int column = digit % 4;
        m_btnDigit[digit] =
            button(1002 + digit, kDigits[digit], 7 + 35 * column, 42 + 21 * row, 28, 14);
    }
    m_btnClear = button(1028, "C&LR", 7, 20, 28, 14);
    m_btnSend = button(1029, "&SND", 42, 20, 28, 14);
    m_cboPort = new CPortComboBox(this);
    list(m_cboPort, 1019, 7, 222, 63);
    m_cboBaudRate = list(new QComboBox(this), 1020, 77, 222, 63);
    m_chkLocalEcho = checkBox(1021, "Local Ech&o", 7, 186, 52, 10);
    m_cboDisplayMode = list(new QComboBox(this), 1023, 7, 167, 133);
    label("Display Mode:", 7, 134, 133, 8);
    label("Serial Communications:", 7, 210, 99, 8);
    m_cboBase = list(new QComboBox(this), 1024, 7, 148, 133);
    m_staticEntry = new QLabel(QStringLiteral("0"), this);
    m_staticEntry->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_staticEntry->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    place(m_staticEntry, 1027, 77, 20, 63, 14);
    label("ASCII Code Entry:", 7, 7, 133, 8);
    m_cboFlowControl = list(new QComboBox(this), 1022, 7, 244, 63);
    m_cboParity = list(new QComboBox(this), 1025, 77, 244, 63);
    m_cboDataBits = list(new QComboBox(this), 1026, 7, 266, 63);
    m_cboStopBits = list(new QComboBox(this), 1030, 77, 266, 63);
    separator(7, 126, 133);
    separator(7, 204, 133);
    m_chkOnLine = checkBox(1031, "O&n Line", 150, 268, 55, 10, kFollowBottom);
    m_chkCanBackspace = checkBox(1032, "Can Backs&pace", 77, 186, 67, 10);
    separator(0, 0, 615, kGrowWidth);
    m_btnEraseAll = button(2, "E&rase All", 482, 264, 50, 14, kBottomRight);
    m_btnFormFeed = button(3, "For&m Feed", 426, 264, 50, 14, kBottomRight);
    m_btnDivider = button(4, "Di&vider", 370, 264, 50, 14, kBottomRight);
    m_chkSlowTransmission = checkBox(1034, "Slow Transmission", 211, 268, 74, 10, kFollowBottom);
    m_btnError = button(1036, "ERR!", 112, 207, 28, 14);
    m_btnError->hide();
    m_btnError->installEventFilter(this);

    m_statusLine = new CStatusLabel(this);
    m_statusLine->setObjectName(QStringLiteral("statusLine"));
    place(m_statusLine, 0, 150, kStatusTop, 460, kStatusHeight, kGrowWidth | kFollowBottom);

    m_menuBar->setGeometry(0, 0, du.X(kTemplateWidth), top);
    m_placements.push_back({m_menuBar, m_menuBar->geometry(), kGrowWidth});
    m_templateSize = QSize(du.X(kTemplateWidth), top + du.Y(kTemplateHeight));
    setMinimumSize(m_templateSize);
    resize(m_templateSize);
}

void CTerminalDlg::resizeEvent(QResizeEvent* e) {
    const int dx = std::max(0, width() - m_templateSize.width());
    const int dy = std::max(0, height() - m_templateSize.height());
    for (const Placement& p : m_placements) {
        QRect r = p.rect;
        if (p.anchor & kGrowWidth)
            r.setWidth(r.width() + dx);
        if (p.anchor & kGrowHeight)
            r.setHeight(r.height() + dy);
        if (p.anchor & kFollowRight)
            r.translate(dx, 0);
        if (p.anchor & kFollowBottom)
            r.translate(0, dy);
        if (p.widget->geometry() != r)
            p.widget->setGeometry(r);
    }
    QDialog::resizeEvent(e);
}

void CTerminalDlg::RestoreWindowPlacement() {
    const WindowPlacement remembered = LoadWindowPlacement(WindowPlacementFile());
    const QRect area = AvailableArea(this);
    const QSize room = area.isEmpty() ? remembered.size : area.size() - kFrameAllowance;
    resize(StartSize(remembered, m_templateSize, room));
    if (remembered.maximized)
        setWindowState(windowState() | Qt::WindowMaximized);
}

void CTerminalDlg::SaveWindowPlacement() {
    // Only a window the user has seen has a size of the user's choosing.
    if (!isVisible())
        return;
    const bool maximized = isMaximized();
    const QSize size = maximized ? normalGeometry().size() : this->size();
    StoreWindowPlacement(WindowPlacementFile(), {size.isValid() ? size : this->size(), maximized});
}

void CTerminalDlg::ConnectMessageMap() {
    auto clicked = [this](QAbstractButton* button, void (CTerminalDlg::*handler)()) {
        connect(button, &QAbstractButton::clicked, this, handler);
    };
    for (QComboBox* line : {static_cast<QComboBox*>(m_cboPort), m_cboBaudRate, m_cboFlowControl,
                            m_cboParity, m_cboDataBits, m_cboStopBits})
        ConnectSelChange(line, &CTerminalDlg::OnSelChangeLine);
    ConnectSelChange(m_cboDisplayMode, &CTerminalDlg::OnSelChangeDisplayMode);
    ConnectSelChange(m_cboBase, &CTerminalDlg::OnSelChangeBase);
    clicked(m_chkLocalEcho, &CTerminalDlg::OnLocalEcho);
    clicked(m_chkOnLine, &CTerminalDlg::OnOnLine);
    clicked(m_chkCanBackspace, &CTerminalDlg::OnCanBackspace);
    clicked(m_chkSlowTransmission, &CTerminalDlg::OnSlowTransmission);
    clicked(m_btnError, &CTerminalDlg::OnErrorIndicator);
    for (unsigned digit = 0; digit < 16; ++digit)
        connect(m_btnDigit[digit], &QAbstractButton::clicked, this,
                [this, digit] { OnDigit(1002 + digit); });
    clicked(m_btnClear, &CTerminalDlg::OnClear);
    clicked(m_btnSend, &CTerminalDlg::OnSend);
    clicked(m_btnClose, &CTerminalDlg::OnOK);
    clicked(m_btnEraseAll, &CTerminalDlg::OnEraseAll);
    clicked(m_btnFormFeed, &CTerminalDlg::OnFormFeed);
    clicked(m_btnDivider, &CTerminalDlg::OnDivider);
    connect(&m_timer1, &QTimer::timeout, this, &CTerminalDlg::OnTimer);
    connect(m_terminal, &CTerminalView::LineStateChanged, this, &CTerminalDlg::OnLineState);
    connect(&m_statusTimer, &QTimer::timeout, this, &CTerminalDlg::UpdateStatusLine);
    m_terminal->m_onChainMessage = [this] { OnChainMessage(); };

    for (const QKeySequence& keys :
         {QKeySequence(Qt::Key_F6), QKeySequence(Qt::SHIFT | Qt::Key_F6),
          QKeySequence(Qt::CTRL | Qt::Key_Tab), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab)})
        connect(new QShortcut(keys, this), &QShortcut::activated, this,
                &CTerminalDlg::OnSwitchFocusArea);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now == m_terminal) {
            m_bFocusInPanel = false;
        } else if (now && now->window() == this) {
            m_lastPanelFocus = now;
        }
    });
}

void CTerminalDlg::OnSwitchFocusArea() {
    if (focusWidget() != m_terminal) {
        m_terminal->setFocus(Qt::ShortcutFocusReason);
        return;
    }
    QWidget* target = m_lastPanelFocus;
    if (!target || !target->isVisible() || !target->isEnabled())
        target = m_cboPort;
    m_bFocusInPanel = true;
    target->setFocus(Qt::ShortcutFocusReason);
}

bool CTerminalDlg::OnInitDialog() {
    setWindowIcon(m_hIcon);
    RestoreWindowPlacement();
    FillLists();
    const std::string strCapture = TakeCaptureOption(m_args);
    m_strFileName = QString::fromStdString(FileNameFromArguments(m_args));
    // Before the line opens, so that the capture holds its first byte.
    if (!strCapture.empty()) {
        const QString strPath = QString::fromStdString(strCapture);
        StartCapture(strPath, CaptureFormForPath(strCapture));
    }
    // A named file that cannot be read leaves its name as the title, so Save creates it; the
    // line then starts as without a file.
    if (m_strFileName.isEmpty() || !ReadSettings()) {
        m_terminal->GoOnLineWithSettings(1, 9600, 0, 0, 8, 0);
        if (m_strFileName.isEmpty())
            m_strFileName = QStringLiteral("Untitled.kses");
        FindOtherPresentPort();
    }
    m_terminal->SnapshotSettings();
    RefreshControls();
    m_timer1.start(kErrorTimerPeriod);
    m_statusTimer.start();
    m_terminal->setFocus(Qt::OtherFocusReason);
    return true;
}

void CTerminalDlg::OnEditCopy() {
    m_terminal->CopyToClipboard();
}
void CTerminalDlg::OnEditPaste() {
    m_terminal->StartPaste();
}
void CTerminalDlg::OnEraseAll() {
    m_terminal->EraseAll();
}
void CTerminalDlg::OnFormFeed() {
    m_terminal->FormFeed();
}
void CTerminalDlg::OnDivider() {
    m_terminal->InsertDivider();
}

void CTerminalDlg::OnTimer() {
    if (const uint32_t errors = g_commErrors.exchange(0); errors != 0) {
        m_timer1.stop();
        // What made it appear; what comes while it is shown joins the tooltip as it comes.
        m_shownReport = TakeLineReport();
        m_shownReport.errors |= errors;
        RefreshErrorToolTip();
        m_btnError->show();
    }
}

void CTerminalDlg::OnErrorIndicator() {
    m_btnError->hide();
    m_bLossShown = false;
    // What came while it was shown is still latched and makes it appear again.
    m_shownReport = {};
    m_timer1.start(kErrorTimerPeriod);
}

QString CTerminalDlg::LostLineTooltip() const {
    const CTerminalView& view = *m_terminal;
    QString text = view.LineLostText();
    if (view.LineLostRefused())
        text += QLatin1Char('\n') + RefusalText(view.m_nPortNumber, view.m_nOpenError);
    return text;
}

void CTerminalDlg::OnLineState() {
    // A lost line shows at once, not at the timer's next look; the tooltip says since when.
    RefreshErrorToolTip();
    if (m_terminal->IsLineLost()) {
        if (!m_btnError->isVisible()) {
            m_timer1.stop();
            m_btnError->show();
            m_bLossShown = true;
        }
    } else if (m_bLossShown) {
        // Back (or no longer waited for): the loss's own I/O error goes with it; bytes that
        // were not sent stay to be told.
        g_commErrors.exchange(0);
        ForgetSeenErrors(CE_IOE);
        const LineReport left = PeekLineReport();
        if (left.timedOut + left.gone + left.closed != 0)
            g_commErrors.exchange(CE_TXFULL);
        m_btnError->hide();
        m_bLossShown = false;
        m_timer1.start(kErrorTimerPeriod);
    }
    RefreshControls();
}

void CTerminalDlg::RefreshErrorToolTip() {
    // A lost line first, since when; then what was seen, in words.
    LineReport report = m_shownReport;
    report += PeekLineReport();
    QString text = LostLineTooltip();
    const QString seen = QString::fromStdString(DescribeLineReport(report));
    if (!seen.isEmpty())
        text += (text.isEmpty() ? QString() : QStringLiteral("\n")) + seen;
    m_btnError->setToolTip(text);
}

bool CTerminalDlg::eventFilter(QObject* watched, QEvent* e) {
    if (watched == m_btnError && e->type() == QEvent::ToolTip)
        RefreshErrorToolTip();
    return QDialog::eventFilter(watched, e);
}

void CTerminalDlg::reject() {
    OnEraseAll();
}
void CTerminalDlg::accept() {
    OnOK();
}

void CTerminalDlg::closeEvent(QCloseEvent* e) {
    // The title bar's close button, Alt+F4 and the window manager's Close.
    e->ignore();
    OnCancel();
}

void CTerminalDlg::OnOK() {
    RunExitSteps(ExitEntry::OK);
}
void CTerminalDlg::OnCancel() {
    RunExitSteps(ExitEntry::Cancel);
}
void CTerminalDlg::OnDestroy() {
    RunExitSteps(ExitEntry::Destroy);
}

void CTerminalDlg::OnEndSignal() {
    // The window's run can end only once the loop of any dialog over it has returned.
    bool dialogOpen = false;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog && dialog != this && dialog->isVisible()) {
            dialog->reject();
            dialogOpen = true;
        }
    }
    if (dialogOpen) {
        QTimer::singleShot(0, this, &CTerminalDlg::OnEndSignal);
        return;
    }
    RunExitSteps(ExitEntry::Signal);
}

void CTerminalDlg::RunExitSteps(ExitEntry entry) {
    // Closing the window ends a file being sent; the rest of the file is not waited for.
    CancelSendFile();
    // The user's own ways out; a window destroyed by its owner (tests, benchmarks) leaves
    // the remembered size alone.
    if (entry != ExitEntry::Destroy)
        SaveWindowPlacement();
    if (entry != ExitEntry::Signal && m_terminal->SettingsChanged())
        OnFileSaveAs();
    g_slowTransmission.store(0);
    // Whichever entry point runs next in the same exit finds nothing left to save.
    m_terminal->SnapshotSettings();
    if (m_terminal->GoOffLine(false)) {
        // The serial threads or a paste have not ended yet: the modal run ends, and the
        // program's start goes off line with waiting once it has.
        if (entry != ExitEntry::Destroy)
            QMetaObject::invokeMethod(
                this, [this] { QDialog::done(0); }, Qt::QueuedConnection);
        return;
    }
    m_terminal->GoOffLine(true);
    switch (entry) {
        case ExitEntry::OK:
            QDialog::done(QDialog::Accepted);
            break;
        case ExitEntry::Cancel:
        case ExitEntry::Signal:
            QDialog::done(QDialog::Rejected);
            break;
        case ExitEntry::Destroy:
            break;
    }
}
