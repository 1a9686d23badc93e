// SPDX-License-Identifier: MIT
#include "dialog_services.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

#include <utility>

namespace {
// While a hook holds a callable it answers its service in place of Qt: each of the three service
// functions tests its own hook first and hands it the arguments except the parent widget. The
// hooks are plain globals without a lock, so installing one must not overlap a call on another
// thread.
std::function<void(uint32_t)> g_beepHook;
std::function<int(const QString&, const QString&, uint32_t)> g_messageBoxHook;
std::function<QString(FileDialogKind, const QString&)> g_fileDialogHook;

QMessageBox::Icon IconOf(uint32_t uType) {
    // Bits 4 to 7 alone select the icon, so other bits in uType cannot spoil the match: 0x31 &
    // 0xF0 is 0x30, a Warning, while MB_OK leaves 0 and shows no icon.
    switch (uType & 0xF0) {
        case MB_ICONHAND:
            return QMessageBox::Critical;
        case MB_ICONQUESTION:
            return QMessageBox::Question;
        case MB_ICONEXCLAMATION:
            return QMessageBox::Warning;
        case MB_ICONASTERISK:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
    }
}
}  // namespace

void MessageBeep(uint32_t uType) {
    if (g_beepHook)
        g_beepHook(uType);
    else
        QApplication::beep();
}

void SetMessageBeepHook(std::function<void(uint32_t)> hook) {
    g_beepHook = std::move(hook);
}

int MessageBox(QWidget* pParent, const QString& strText, const QString& strCaption,
               uint32_t uType) {
    // The hook's value is passed on as it is, so it may differ from the IDOK that the real box
    // gives.
    if (g_messageBoxHook)
        return g_messageBoxHook(strText, strCaption, uType);
    QMessageBox box(IconOf(uType), strCaption, strText, QMessageBox::Ok, pParent);
    box.exec();
    return IDOK;
}

void SetMessageBoxHook(std::function<int(const QString&, const QString&, uint32_t)> hook) {
    g_messageBoxHook = std::move(hook);
}

QString RunFileDialog(QWidget* pParent, FileDialogKind kind, const QString& strFileName) {
    if (g_fileDialogHook)
        return g_fileDialogHook(kind, strFileName);
    QFileDialog dialog(pParent);
    dialog.setNameFilters(
        {QStringLiteral("Kestrel files (*.kses)"), QStringLiteral("All files (*)")});
    if (kind == FileDialogKind::Open) {
        // No default suffix: a typed name without a dot opens that very file.
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
    } else {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        // Applied only to a name without a suffix: "session" becomes "session.kses", "session.txt"
        // stays.
        dialog.setDefaultSuffix(QStringLiteral("kses"));
        dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    }
    if (!strFileName.isEmpty())
        dialog.selectFile(strFileName);
    // constFirst() needs a non-empty list, so an accepted dialog without a file counts as a
    // cancel.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

void SetFileDialogHook(std::function<QString(FileDialogKind, const QString&)> hook) {
    g_fileDialogHook = std::move(hook);
}
