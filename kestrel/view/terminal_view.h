// SPDX-License-Identifier: MIT
// CTerminalView: the terminal pane, the holder of every terminal setting and the owner of the
// connection. Rendering (render.cpp), the connection and receive chain (connection.cpp) and the
// clipboard and page commands (clipboard_commands.cpp) are its three concerns.
#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cell_lengths.h"
#include "cell_rule.h"
#include "text_pane.h"
#include "ttyline.h"

// Latch of the last non-zero line-error mask, written by exchange from the read callback, the
// typed-character path and the paste thread, taken out by exchange against 0 by the main
// window's timer.
extern std::atomic<uint32_t> g_commErrors;

// "Slow Transmission": 0 or 1, written on the UI thread, read by the paste thread.
extern std::atomic<int> g_slowTransmission;

class CLineWatch;
class CLineWriter;
class CPasteThread;
class CaptureWriter;

class CTerminalView : public TextPane {
    Q_OBJECT

public:
    explicit CTerminalView(QWidget* parent = nullptr);
    ~CTerminalView() override;

    // Connection (connection.cpp).
    void GoOnLineWithSettings(int32_t nPort, uint32_t dwBaudRate, int32_t nFlowControl,
                              int32_t nParity, int32_t nByteSize, int32_t nStopBits);
    void GoOnLine(int32_t nPort, const DCB* lpDCB);
    bool GoOffLine(bool bWait);
    uint8_t GetFlowControl() const;
    void SendByte(int nChar);
    void SnapshotSettings();
    bool SettingsChanged() const;

    // Rendering (render.cpp).
    void RenderByte(int nChar);
    static bool IsPrintable(int nChar);
    std::string FormatCode(uint8_t c) const;

    // Clipboard and page commands (clipboard_commands.cpp).
    void CopyToClipboard();
    std::shared_ptr<CPasteThread> StartPaste();
    // Sends what the source gives through the paste's path: paced as a paste, in turn with
    // pastes, shown with local echo, ignored off line.
    std::shared_ptr<CPasteThread> StartStream(std::function<size_t(uint8_t*, size_t)> source);
    void EraseAll();
    void FormFeed();
    void InsertDivider();

    // The capture that received bytes and line errors go to, or null (UI thread). The caller
    // owns it and keeps it until it has set another.
    void SetCapture(CaptureWriter* pCapture);

    // The pane's 32-bit window handle (the read callback's user value).
    uint32_t GetSafeHwnd() const { return m_hWnd; }

    // A line whose device has gone, or was missing when the port was chosen, while the user
    // keeps "On Line" (reconnect.cpp): m_bOnLine is FALSE, typed bytes are refused with a
    // beep, and the port is reopened with m_portDcb once its device is back.
    bool IsLineLost() const;
    // "Line lost since 10:42:07: COM5's device is not there. ..." for the window's tooltips;
    // empty while the line is not lost.
    QString LineLostText() const;
    // The device came back and refused the open (busy, permission, settings): m_nOpenError
    // says why; the line is still waited for.
    bool LineLostRefused() const;

    // Every byte the view sends goes through this writer; its observers hear of each byte the
    // line took.
    CLineWriter& LineWriter() { return *m_writer; }

    // The main window and the settings file read and write these settings directly; each
    // setting has a saved copy for SettingsChanged.
    // Echo and Backspace are 32-bit flags, as a settings file may set them (Echo=100): any
    // non-zero value is on, and a save writes the value back unchanged.
    uint32_t m_bCanBackspace = 1;
    uint32_t m_bSavedCanBackspace = 0;
    std::shared_ptr<CPasteThread> m_hPasteThread;
    bool m_bSavedSlowTransmission = false;
    bool m_bOnLine = false;
    int64_t m_nTextEnd = 0;
    uint8_t m_nPortNumber = 0;
    uint8_t m_nSavedPortNumber = 0;
    // The start-up default (COM1 9600 8N1) until a line or a file sets another, so a file that
    // names no DCB leaves this one, never a block of zeros.
    DCB m_portDcb;
    DCB m_savedPortDcb{};
    CellLengths m_cellLengths;
    bool m_bFontSet = false;
    uint32_t m_nBackCount = 0;
    char m_chBase = 'x';
    char m_chSavedBase = 0;
    uint32_t m_bLocalEcho = 0;
    uint32_t m_bSavedLocalEcho = 0;
    uint8_t m_nDisplayMode = MODE_PRINTABLE_OR_AUTO_ASCII;
    uint8_t m_nSavedDisplayMode = 0;

    // For the status line: the bytes received and sent since the line was last opened, and
    // the reason (an errno value) the last open failed, 0 when it did not.
    uint64_t m_nBytesReceived = 0;
    // Bytes the line took, counted on the line writer's thread.
    std::atomic<uint64_t> m_nBytesSent{0};
    int m_nOpenError = 0;

    // Called on the window's thread after each message of the receive chain, empty reads
    // included (so at least once per read time-out while the chain runs): what follows the
    // counts can ride on these wakes instead of waking the window itself.
    std::function<void()> m_onChainMessage;

signals:
    // The line was lost, came back, or the wait for it ended.
    void LineStateChanged();

protected:
    // WM_CHAR, WM_KEYDOWN and WM_SERIAL_RECEIVE (connection.cpp).
    void OnChar(unsigned nChar, unsigned nRepCnt, unsigned nFlags);
    void OnKeyDown(unsigned nChar, unsigned nRepCnt, unsigned nFlags);
    intptr_t OnSerialReceive(uintptr_t wParam, intptr_t lParam);
    static int32_t OnReadComplete(uint32_t dwUser);

public:
    // The most bytes one read of the receive chain asks for (connection.cpp).
    static constexpr uint32_t kReadBound = 4096;
    // The read callback's message: posts WM_SERIAL_RECEIVE with the `count` bytes a read
    // brought (at most kReadBound) and the number found still waiting after them. Also how
    // tests hand the chain a burst of a chosen size; each must be handled before the next
    // few are posted.
    static bool PostReceivedBytes(uint32_t hWnd, const uint8_t* data, uint32_t count,
                                  uint32_t waiting);

protected:
    bool event(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    // IO_Offline and the line's expected state, without the paste's check or the writer.
    void CloseLine(bool bWait);
    void WriteCell(const char* cell, size_t length, uint8_t nBlack);
    // How many of the newest recorded cells lie within the last nLineLength characters.
    uint32_t CellsOnLine(uint64_t nLineLength) const;

    // Losing and reopening the line (reconnect.cpp). AfterOpen follows every open of
    // GoOnLine with the errno it left; EndLineWait ends a wait that runs.
    void AfterOpen(int err);
    void EndLineWait();
    void OnSerialLost();
    void ReopenLine();
    void RefuseLostByte();

    // Received bytes and the line errors seen since the last look, to the capture.
    void CaptureReceived(const uint8_t* bytes, size_t count);

    uint32_t m_hWnd = 0;
    CaptureWriter* m_pCapture = nullptr;
    int m_nSentObserver = -1;  // the capture's observer of the line writer
    std::unique_ptr<CLineWatch> m_lineWatch;
    std::shared_ptr<CLineWriter> m_writer;
    // Paste threads replaced by a later paste, kept until they end.
    std::vector<std::shared_ptr<CPasteThread>> m_earlierPastes;
};
