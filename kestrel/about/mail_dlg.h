// SPDX-License-Identifier: MIT
// CMailDlg: the "Email Message" form, in which the user writes the subject and the text of a
// mail to the link shown in its "SendTo" line. It only collects them: the link label opens it
// and sends what it collected, and the form knows nothing of the label.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPlainTextEdit;

class CMailDlg : public QDialog {
    Q_OBJECT

public:
    explicit CMailDlg(QWidget* pParent = nullptr);

    QString GetSubject() const { return m_strSubject; }
    QString GetMessageText() const { return m_strMessage; }

    QLineEdit* m_editSubject;
    QLabel* m_staticSendTo;
    QPlainTextEdit* m_editMessage;
    // The whole link, set before the form is shown.
    QString m_strSendTo;
    QString m_strSubject;
    QString m_strMessage;

    static constexpr int kSubjectLimit = 255;

protected:
    void showEvent(QShowEvent* pEvent) override;

public slots:
    void accept() override;
};
