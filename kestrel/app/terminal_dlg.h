// SPDX-License-Identifier: MIT
// CTerminalDlg: Kestrel's one window. The terminal pane fills most of it; beside the pane stand
// the code-entry keypad, the control panel of display and line settings, the page buttons and
// the error indicator. The terminal settings live in the view; the window only mirrors them.
//
// terminal_dlg.cpp builds the window, its menu and connections, and holds start-up, the error
// indicator and the exit steps; control_panel.cpp the lists and the refresh; keypad.cpp the
// code entry; file_commands.cpp the settings files; about_command.cpp the About box.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "line_errors.h"
#include "status_line.h"

#include "capture_format.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QMenuBar;
class QPushButton;
class CTerminalView;
class CPortComboBox;
class CStatusLabel;
class CaptureWriter;
class CSendFileDlg;

class CTerminalDlg : public QDialog {
    Q_OBJECT

public:
    explicit CTerminalDlg(QWidget* pParent = nullptr);
    ~CTerminalDlg() override;

    // Start-up, then the modal run; the result is not used.
    int DoModal();
    bool OnInitDialog();

    // Control panel (control_panel.cpp).
    void FillLists();
    void RefreshControls();
    void ApplyLineSettings();
    void OnSelChangeLine();
    void OnSelChangeDisplayMode();
    void OnSelChangeBase();
    void OnLocalEcho();
    void OnCanBackspace();
    void OnOnLine();
    void OnSlowTransmission();

    // Keypad (keypad.cpp).
    void OnDigit(unsigned nID);
    bool AddDigit(unsigned nDigit, bool bPrepend);
    void OnSend();
    void OnClear();

    // Settings files (file_commands.cpp).
    bool ReadSettings();
    bool WriteSettings();
    void OnFileOpen();
    void OnFileSave();
    void OnFileSaveAs();

    // Capturing the line into a file (capture_commands.cpp).
    void OnFileCapture();
    // Starts a capture into that file; a message says why when the file cannot be opened.
    bool StartCapture(const QString& strPath, CaptureForm form);
    // Ends the capture, if one runs, once its file is on the disk.
    void StopCapture();
    bool IsCapturing() const { return m_capture != nullptr; }

    // Sending a file (send_file_command.cpp).
    void OnFileSendFile();
    // Stops a file being sent, if one is (closing the window).
    void CancelSendFile();

    // Help (about_command.cpp).
    void OnAppAbout();

    // The status line under the pane (line_status.cpp): refreshed by its own timer a few times
    // a second and by every refresh of the panel.
    void UpdateStatusLine();
    LineStatus CurrentLineStatus() const;

    // Page and edit commands, the error indicator and the exit steps (terminal_dlg.cpp).
    void OnEditCopy();
    void OnEditPaste();
    void OnEraseAll();
    void OnFormFeed();
    void OnDivider();
    void OnTimer();
    void OnErrorIndicator();
    void OnLineState();
    // "Line lost since ...", and why the device did not open when it came back and refused.
    QString LostLineTooltip() const;
    void OnOK();
    void OnCancel();
    void OnDestroy();
    // SIGTERM, SIGINT or SIGHUP: the exit steps without the Save As question. A dialog of the
    // window's own that is open ends first, unanswered.
    void OnEndSignal();

    // Controls, in the order they are bound.
    QPushButton* m_btnError = nullptr;
    QCheckBox* m_chkSlowTransmission = nullptr;
    QCheckBox* m_chkCanBackspace = nullptr;
    QCheckBox* m_chkOnLine = nullptr;
    QComboBox* m_cboParity = nullptr;
    QComboBox* m_cboFlowControl = nullptr;
    QComboBox* m_cboDataBits = nullptr;
    QPushButton* m_btnSend = nullptr;
    QPushButton* m_btnClear = nullptr;
    QLabel* m_staticEntry = nullptr;
    QComboBox* m_cboBase = nullptr;
    QComboBox* m_cboDisplayMode = nullptr;
    QCheckBox* m_chkLocalEcho = nullptr;
    CPortComboBox* m_cboPort = nullptr;
    QComboBox* m_cboBaudRate = nullptr;
    CTerminalView* m_terminal = nullptr;
    QComboBox* m_cboStopBits = nullptr;
    QIcon m_hIcon;
    QString m_strFileName;
    std::string m_strEntry;
    uint32_t m_dwBaudRates[15];
    // The process's arguments, program path first; start-up takes the settings file from them.
    std::vector<std::string> m_args;

    // Makes the window's terminal pane when set: benchmarks put a subclass there that times
    // its painting and its receive chain.
    static CTerminalView* (*s_pfnCreateTerminalView)(QWidget* pParent);

    // Timer 1: the error indicator's once-a-second look at the latch.
    QTimer m_timer1;

    // Under the pane, beside the template's controls.
    CStatusLabel* m_statusLine = nullptr;
    // Refreshed every kStatusPeriod: from the receive chain's messages while they come (an idle
    // line's empty reads wake the window ten times a second anyway), else by the timer, which
    // then waits a read time-out longer so that it does not fire while the chain's next
    // message is due. An idle window thus wakes for the status line only when off line.
    QTimer m_statusTimer;
    QElapsedTimer m_statusAge;
    bool m_bChainSinceStatus = false;
    static constexpr int kStatusPeriod = 250;
    static constexpr int kStatusChainGrace = 150;
    void OnChainMessage();
    // The capture running and its menu item; the status line says into which file.
    std::unique_ptr<CaptureWriter> m_capture;
    QAction* m_actCapture = nullptr;
    uint64_t m_nCaptureCount = 0;  // captures started, the running one's number
    // The file being sent: its item, and its window while it runs.
    QAction* m_actSendFile = nullptr;
    CSendFileDlg* m_sendFile = nullptr;

protected:
    // Command 2 is the dialog's cancel command (Escape in a panel control): it erases the
    // pane. Closing the window goes through closeEvent instead.
    void reject() override;
    void accept() override;
    void closeEvent(QCloseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    // The error indicator's tooltip is brought up to date each time it is asked for.
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void RefreshErrorToolTip();
    // What the error indicator's appearance took out of the line report; its tooltip shows
    // that and what has been seen since.
    LineReport m_shownReport;

    enum class ExitEntry { OK, Cancel, Destroy, Signal };
    void RunExitSteps(ExitEntry entry);
    void FitFontToScreen();
    void CreateControls();
    void CreateMenu();
    void ConnectMessageMap();
    // A list's handler runs when the user's choice changes its value, not for the entry it
    // already shows (control_panel.cpp).
    void ConnectSelChange(QComboBox* list, void (CTerminalDlg::*handler)());
    // F6, Shift+F6, Ctrl+Tab and Ctrl+Shift+Tab: from the pane to the panel and back.
    void OnSwitchFocusArea();
    void RestoreWindowPlacement();
    void SaveWindowPlacement();
    // Where the port shown leads and why it was refused and, after a start with the default
    // port when that has no device, the one other port that has one (line_status.cpp).
    void UpdatePortDevice();
    void FindOtherPresentPort();
    // A write of the capture failed (on the capture's thread; this runs on the window's).
    void OnCaptureFailed(uint64_t nCapture, int nError);
    void ShowCaptureState();

    QMenuBar* m_menuBar = nullptr;
    QPushButton* m_btnDigit[16] = {};
    QPushButton* m_btnClose = nullptr;
    QPushButton* m_btnEraseAll = nullptr;
    QPushButton* m_btnFormFeed = nullptr;
    QPushButton* m_btnDivider = nullptr;
    // The two Help items, both command 16.
    QAction* m_actContact = nullptr;
    QAction* m_actAbout = nullptr;
    // Set while the user has taken the focus into the panel from the keyboard: the refresh
    // then leaves it there. The panel control that had it last is where F6 goes back to.
    bool m_bFocusInPanel = false;
    QPointer<QWidget> m_lastPanelFocus;
    // The error indicator is shown for a lost line (and goes when the line is back).
    bool m_bLossShown = false;

    // Each control's place in the template's size, and how it follows a larger window: the
    // pane takes the extra room, the status line and the controls under the pane go down with
    // its lower edge, the page buttons and Close also to the right; the panel stays.
    enum Anchor : unsigned {
        kStay = 0,
        kGrowWidth = 1,
        kGrowHeight = 2,
        kFollowRight = 4,
        kFollowBottom = 8
    };
    struct Placement {
        QWidget* widget;
        QRect rect;
        unsigned anchor;
    };
    std::vector<Placement> m_placements;
    QSize m_templateSize;

    std::string m_strDevice;   // where the port shown leads, as the status line names it
    std::string m_strRefusal;  // why its last open failed, in words; empty when it did not
    unsigned m_nOtherPresentPort = 0;
    std::string m_strOtherPresentDevice;
};
