// SPDX-License-Identifier: MIT
// The File menu's dialogs for capturing and sending files, beside the settings files' own
// (dialog_services.h). A test answers them through the hook instead of a user; installing an
// empty hook clears it.
#pragma once

#include <QString>

#include <functional>

class QWidget;

// The types that the capture's save dialog offers, in its order.
enum class CaptureFileType { Raw, Log };

// Capture...: a save dialog with the two types ("Raw bytes (*.bin)" and "Log with time
// stamps (*.log)"); the type's suffix is added to a name without one, and an existing file is
// replaced only after a confirmation. The chosen path, empty when the user cancelled; *pType
// is the type chosen, whatever the name's extension.
QString RunCaptureDialog(QWidget* pParent, const QString& strFileName, CaptureFileType* pType);

// Send File...: an open dialog for an existing file of any type.
QString RunSendFileDialog(QWidget* pParent);

struct TransferDialogHooks {
    std::function<QString(const QString& strFileName, CaptureFileType* pType)> capture;
    std::function<QString()> sendFile;
};
void SetTransferDialogHooks(TransferDialogHooks hooks);
