// SPDX-License-Identifier: MIT
#include "transfer_dialogs.h"

#include <QFileDialog>

namespace {

// The two members work independently: an empty one leaves its function on the real dialog even
// while the other is set.
TransferDialogHooks g_hooks;

// The filter texts are also keys: the capture dialog compares the selected filter with kLogFilter
// to recover the type, so offering and comparing must use the same constants.
const QString kRawFilter = QStringLiteral("Raw bytes (*.bin)");
const QString kLogFilter = QStringLiteral("Log with time stamps (*.log)");

}  // namespace

QString RunCaptureDialog(QWidget* pParent, const QString& strFileName, CaptureFileType* pType) {
    // The hook receives pType itself, and nothing here writes the type afterwards.
    if (g_hooks.capture)
        return g_hooks.capture(strFileName, pType);
    QFileDialog dialog(pParent, QStringLiteral("Capture"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    dialog.setNameFilters({kRawFilter, kLogFilter});
    // The type is read before it is written, so the caller must initialise *pType; it picks the
    // starting filter and suffix.
    const bool log = *pType == CaptureFileType::Log;
    dialog.selectNameFilter(log ? kLogFilter : kRawFilter);
    // The starting suffix is set here because the connection below handles only later filter
    // changes.
    dialog.setDefaultSuffix(log ? QStringLiteral("log") : QStringLiteral("bin"));
    // The suffix follows the type as the user changes it.
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString& f) {
        dialog.setDefaultSuffix(f == kLogFilter ? QStringLiteral("log") : QStringLiteral("bin"));
    });
    if (!strFileName.isEmpty())
        dialog.selectFile(strFileName);
    // A cancel returns before *pType is assigned, so the caller's type survives even if the user
    // had switched filters.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    *pType =
        dialog.selectedNameFilter() == kLogFilter ? CaptureFileType::Log : CaptureFileType::Raw;
    return dialog.selectedFiles().constFirst();
}

QString RunSendFileDialog(QWidget* pParent) {
    if (g_hooks.sendFile)
        return g_hooks.sendFile();
    QFileDialog dialog(pParent, QStringLiteral("Send File"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters({QStringLiteral("All files (*)")});
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

void SetTransferDialogHooks(TransferDialogHooks hooks) {
    g_hooks = std::move(hooks);
}
