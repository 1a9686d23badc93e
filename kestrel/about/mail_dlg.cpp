// SPDX-License-Identifier: MIT
// The mail form, template 1043.
#include "mail_dlg.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "dialog_units.h"

CMailDlg::CMailDlg(QWidget* pParent) : QDialog(pParent) {
    setWindowTitle(QStringLiteral("Email Message"));
    const DialogUnits units(this);
    // At base 6 by 13 this is 470 by 361 pixels.
    setFixedSize(units.Size(313, 222));

    auto* pSend = new QPushButton(QStringLiteral("Send"), this);
    PlaceControl(pSend, units, 1, 199, 201, 50, 14);
    pSend->setDefault(true);
    // The click reaches this class's accept(), which stores the fields before the form closes.
    connect(pSend, &QPushButton::clicked, this, &CMailDlg::accept);
    auto* pCancel = new QPushButton(QStringLiteral("Cancel"), this);
    PlaceControl(pCancel, units, 2, 256, 201, 50, 14);
    // With auto-default on, Cancel would become the default button on taking the focus; this way
    // Send keeps that role.
    pCancel->setAutoDefault(false);
    connect(pCancel, &QPushButton::clicked, this, &CMailDlg::reject);

    // The caption is a placeholder until showEvent() puts the link there.
    m_staticSendTo = StaticText(this, QStringLiteral("SendTo"));
    PlaceControl(m_staticSendTo, units, 1050, 7, 7, 299, 8);
    PlaceControl(StaticText(this, QStringLiteral("Subject:")), units, 0, 7, 21, 27, 8);
    m_editSubject = new QLineEdit(this);
    PlaceControl(m_editSubject, units, 1052, 7, 31, 299, 14);
    PlaceControl(StaticText(this, QStringLiteral("Message:")), units, 0, 7, 54, 32, 8);
    m_editMessage = new QPlainTextEdit(this);
    PlaceControl(m_editMessage, units, 1051, 7, 64, 299, 128);
    m_editMessage->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Enter breaks the line; Tab moves on to the next control, as in the other fields.
    m_editMessage->setTabChangesFocus(true);

    // Tab order follows creation by default, which would put the two buttons ahead of the fields.
    setTabOrder(m_editSubject, m_editMessage);
    setTabOrder(m_editMessage, pSend);
    setTabOrder(pSend, pCancel);
    m_editSubject->setFocus();
}

void CMailDlg::showEvent(QShowEvent* pEvent) {
    QDialog::showEvent(pEvent);
    // The link is read here and not in the constructor, because the caller sets m_strSendTo after
    // constructing the form.
    m_staticSendTo->setText(m_strSendTo);
    m_editSubject->setMaxLength(kSubjectLimit);
}

// Copies the fields before the base class ends exec(), so the caller can read them as soon as it
// returns. Cancel bypasses this, leaving both strings as they were.
void CMailDlg::accept() {
    m_strSubject = m_editSubject->text();
    m_strMessage = m_editMessage->toPlainText();
    QDialog::accept();
}
