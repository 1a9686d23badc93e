// SPDX-License-Identifier: MIT
// What a link label's target means: a mail link or a web address.
#pragma once

#include <QString>

// True when the lower-cased first seven characters are "mailto:".
bool IsMailtoLink(const QString& strLink);

// The link unchanged when it begins with "http://" in any case, else "http://" and the link.
QString CompleteWebAddress(const QString& strLink);

// The maker's web address ("http://", host, "/") and the mail link ("mailto:", address).
QString MakerWebAddress();
QString MakerMailLink();
