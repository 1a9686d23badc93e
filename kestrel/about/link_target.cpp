// SPDX-License-Identifier: MIT
// Links: the mail test, completing a web address, and the maker's two links.
#include "link_target.h"

#include "about_config.h"

bool IsMailtoLink(const QString& strLink) {
    return strLink.toLower().left(7) == QLatin1String("mailto:");
}

QString CompleteWebAddress(const QString& strLink) {
    if (strLink.toLower().left(7) == QLatin1String("http://"))
        return strLink;
    return QStringLiteral("http://") + strLink;
}

QString MakerWebAddress() {
    return QStringLiteral("http://") + QString::fromUtf8(kMakerWebHost) + QLatin1Char('/');
}

QString MakerMailLink() {
    return QStringLiteral("mailto:") + QString::fromUtf8(kMakerMail);
}
