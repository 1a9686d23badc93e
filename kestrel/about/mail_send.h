// SPDX-License-Identifier: MIT
// Handing mail to the system's sendmail interface.
#pragma once

#include <string>

// The sendmail program: $KESTREL_SENDMAIL when set (and then only that one), else
// /usr/sbin/sendmail, else /usr/lib/sendmail. Empty when that program is not there: mail then
// counts as not present.
std::string FindSendmail();

// Composes one message to strAddress and runs "sendmail -oi -t" with it. True when sendmail
// took it (exit status 0); false when there is no sendmail, the address is not a plain one, or
// sendmail failed.
bool SendMailMessage(const std::string& strAddress, const std::string& strSubjectUtf8,
                     const std::string& strTextUtf8);

class QString;
class QWidget;

// The form's mail: address, subject, text, and the window the mail software would be modal
// over (sendmail shows none). False when mail is not present or the message was not taken.
bool SendMapiMail(const QString& strAddress, const QString& strSubject, const QString& strText,
                  QWidget* pParent);
