// SPDX-License-Identifier: MIT
// Composing the message handed to sendmail: headers that no text of the user can extend, and the
// text in UTF-8, quoted-printable. Lines end in LF, as sendmail reads them.
#pragma once

#include <string>

// A plain address: local part and domain of letters, digits and the few signs that need no
// quoting, without blanks, commas or angle brackets, so a To: header holds exactly one recipient.
bool IsPlainMailAddress(const std::string& strAddress);

// The subject as a header value: each run of CR and LF becomes one space, and the value is
// encoded as RFC 2047 words (UTF-8, base64) when it holds anything but printable ASCII, an "=?"
// that a reader would decode, or more than a header line (998 characters) can hold. Encoded, it
// is folded so that every line, the first with "Subject: ", stays within 76 characters.
std::string EncodeSubject(const std::string& strSubjectUtf8);

// The text as quoted-printable lines (RFC 2045): line breaks kept, any line length, any byte.
std::string EncodeQuotedPrintable(const std::string& strTextUtf8);

// The whole message: To, Subject, the MIME headers, a blank line, the text. Empty when the
// address is not a plain one or too long for a header line.
std::string ComposeMail(const std::string& strAddress, const std::string& strSubjectUtf8,
                        const std::string& strTextUtf8);
