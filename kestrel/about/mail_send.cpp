// SPDX-License-Identifier: MIT
// Mail through sendmail.
#include "mail_send.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QString>

#include <cstdlib>

#include "mail_compose.h"
#include "process_start.h"

namespace {

// stat() follows symbolic links, so a link to a program counts. The regular-file test rules out
// directories, whose execute bit means search permission.
bool IsRunnable(const char* pszPath) {
    struct stat st {};
    return stat(pszPath, &st) == 0 && S_ISREG(st.st_mode) && access(pszPath, X_OK) == 0;
}

}  // namespace

std::string FindSendmail() {
    const char* pszChosen = std::getenv("KESTREL_SENDMAIL");
    // A non-empty setting is final: if it can't be run the result is empty, without falling back
    // to the usual paths. An empty one counts as unset.
    if (pszChosen && *pszChosen)
        return IsRunnable(pszChosen) ? pszChosen : "";
    for (const char* pszPath : {"/usr/sbin/sendmail", "/usr/lib/sendmail"})
        if (IsRunnable(pszPath))
            return pszPath;
    return {};
}

bool SendMailMessage(const std::string& strAddress, const std::string& strSubjectUtf8,
                     const std::string& strTextUtf8) {
    const std::string sendmail = FindSendmail();
    if (sendmail.empty())
        return false;
    const std::string mail = ComposeMail(strAddress, strSubjectUtf8, strTextUtf8);
    // An empty message means the address was refused, so no process starts. For example,
    // "a@b?subject=x" fails on the "?" in its domain.
    if (mail.empty())
        return false;
    // -t takes the recipient from the To: header, -oi keeps a line of one "." in the text.
    return RunWithInput(sendmail, {sendmail, "-oi", "-t"}, mail) == 0;
}

// Expects the address without its "mailto:" prefix, since a colon would be refused. The
// conversions yield the UTF-8 that composing works on.
bool SendMapiMail(const QString& strAddress, const QString& strSubject, const QString& strText,
                  QWidget*) {
    return SendMailMessage(strAddress.toStdString(), strSubject.toStdString(),
                           strText.toStdString());
}
