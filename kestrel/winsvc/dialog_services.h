// SPDX-License-Identifier: MIT
// Beeps, message boxes and file dialogs: what the terminal's logic knows as MessageBeep,
// MessageBox and the common file dialogs, over Qt. Each can be answered by a test instead of a
// user through its hook; a hook is installed for the calling test's lifetime and cleared by
// installing an empty one.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>

class QWidget;

// MessageBeep types and MessageBox icons and results.
inline constexpr uint32_t MB_OK = 0x00;
inline constexpr uint32_t MB_ICONHAND = 0x10;
inline constexpr uint32_t MB_ICONQUESTION = 0x20;
inline constexpr uint32_t MB_ICONEXCLAMATION = 0x30;
inline constexpr uint32_t MB_ICONASTERISK = 0x40;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// The system's beep for that kind of message (UI thread).
void MessageBeep(uint32_t uType);
void SetMessageBeepHook(std::function<void(uint32_t uType)> hook);

// A modal message box with one OK button and the icon that uType names; returns IDOK.
int MessageBox(QWidget* pParent, const QString& strText, const QString& strCaption, uint32_t uType);
void SetMessageBoxHook(
    std::function<int(const QString& strText, const QString& strCaption, uint32_t uType)> hook);

// The settings files' dialogs: filter "Kestrel files (*.kses)" and "All files (*)", default
// suffix kses. Open wants an existing file; Save As confirms before it overwrites one. The
// result is the chosen path, empty when the user cancelled.
enum class FileDialogKind { Open, SaveAs };
QString RunFileDialog(QWidget* pParent, FileDialogKind kind, const QString& strFileName);
void SetFileDialogHook(
    std::function<QString(FileDialogKind kind, const QString& strFileName)> hook);
