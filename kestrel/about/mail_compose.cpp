// SPDX-License-Identifier: MIT
// Composing a mail message for sendmail -t.
#include "mail_compose.h"

#include <cstdint>
#include <string_view>

namespace {

bool IsAsciiAlnum(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

// Bytes per encoded word: a line holding encoded words stays within 76 characters. Behind a
// folding blank, "=?UTF-8?B?" and "?=" leave 63 characters, so 45 bytes of text (60 base64
// characters); behind "Subject: " 54, so 39 bytes (52 characters).
constexpr size_t kWordBytes = 45;
constexpr size_t kFirstWordBytes = 39;
constexpr std::string_view kSubjectName = "Subject: ";
// RFC 5322's bound on a header line, without its line end.
constexpr size_t kMaxHeaderLine = 998;

std::string Base64(const std::string& strData) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < strData.size(); i += 3) {
        uint32_t n = static_cast<uint8_t>(strData[i]) << 16;
        if (i + 1 < strData.size())
            n |= static_cast<uint32_t>(static_cast<uint8_t>(strData[i + 1])) << 8;
        if (i + 2 < strData.size())
            n |= static_cast<uint8_t>(strData[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < strData.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < strData.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

}  // namespace

bool IsPlainMailAddress(const std::string& strAddress) {
    const size_t at = strAddress.find('@');
    if (at == 0 || at == std::string::npos || at + 1 == strAddress.size())
        return false;
    if (strAddress.find('@', at + 1) != std::string::npos)
        return false;
    const std::string localSigns = ".!#$%&'*+/=?^_`{|}~-";
    for (size_t i = 0; i < at; ++i)
        if (!IsAsciiAlnum(strAddress[i]) && localSigns.find(strAddress[i]) == std::string::npos)
            return false;
    for (size_t i = at + 1; i < strAddress.size(); ++i)
        if (!IsAsciiAlnum(strAddress[i]) && strAddress[i] != '.' && strAddress[i] != '-')
            return false;
    // sendmail would read a leading "-" of a recipient as an option.
    return strAddress[0] != '-';
}

std::string EncodeSubject(const std::string& strSubjectUtf8) {
    // A run of line breaks is one space: the words on either side stay apart.
    std::string subject;
    for (size_t i = 0; i < strSubjectUtf8.size(); ++i) {
        const char ch = strSubjectUtf8[i];
        if (ch != '\r' && ch != '\n') {
            subject += ch;
        } else if (i == 0 || (strSubjectUtf8[i - 1] != '\r' && strSubjectUtf8[i - 1] != '\n')) {
            subject += ' ';
        }
    }
    bool bPlain = subject.find("=?") == std::string::npos &&
                  kSubjectName.size() + subject.size() <= kMaxHeaderLine;
    for (const char ch : subject)
        if (static_cast<uint8_t>(ch) < 0x20 || static_cast<uint8_t>(ch) > 0x7E)
            bPlain = false;
    if (bPlain)
        return subject;

    // Each word holds whole characters: a UTF-8 sequence is never split between two words.
    std::string out;
    size_t start = 0;
    while (start < subject.size()) {
        const size_t bytes = out.empty() ? kFirstWordBytes : kWordBytes;
        size_t end = std::min(start + bytes, subject.size());
        while (end < subject.size() && end > start + 1 &&
               (static_cast<uint8_t>(subject[end]) & 0xC0) == 0x80)
            --end;
        if (!out.empty())
            out += "\n ";
        out += "=?UTF-8?B?" + Base64(subject.substr(start, end - start)) + "?=";
        start = end;
    }
    return out;
}

std::string EncodeQuotedPrintable(const std::string& strTextUtf8) {
    static const char kHex[] = "0123456789ABCDEF";
    // CR LF and lone CR count as line breaks, as LF does.
    std::string text;
    for (size_t i = 0; i < strTextUtf8.size(); ++i) {
        if (strTextUtf8[i] == '\r') {
            text += '\n';
            if (i + 1 < strTextUtf8.size() && strTextUtf8[i + 1] == '\n')
                ++i;
        } else {
            text += strTextUtf8[i];
        }
    }
    std::string out;
    size_t lineLength = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<uint8_t>(text[i]);
        if (byte == '\n') {
            out += '\n';
            lineLength = 0;
            continue;
        }
        const bool bLineEnd = i + 1 == text.size() || text[i + 1] == '\n';
        // Blanks at a line's end are encoded: transports may strip them.
        const bool bLiteral = (byte >= 0x21 && byte <= 0x7E && byte != '=') ||
                              ((byte == ' ' || byte == '\t') && !bLineEnd);
        std::string piece;
        if (bLiteral) {
            piece = static_cast<char>(byte);
        } else {
            piece = {'=', kHex[byte >> 4], kHex[byte & 15]};
        }
        // Soft line breaks keep every line within 76 characters.
        if (lineLength + piece.size() > (bLineEnd ? 76u : 75u)) {
            out += "=\n";
            lineLength = 0;
        }
        out += piece;
        lineLength += piece.size();
    }
    return out;
}

std::string ComposeMail(const std::string& strAddress, const std::string& strSubjectUtf8,
                        const std::string& strTextUtf8) {
    if (!IsPlainMailAddress(strAddress) || strAddress.size() + 4 > kMaxHeaderLine)
        return {};
    std::string mail = "To: " + strAddress + "\n";
    mail += std::string(kSubjectName) + EncodeSubject(strSubjectUtf8) + "\n";
    mail += "MIME-Version: 1.0\n";
    mail += "Content-Type: text/plain; charset=UTF-8\n";
    mail += "Content-Transfer-Encoding: quoted-printable\n";
    mail += "\n";
    mail += EncodeQuotedPrintable(strTextUtf8);
    if (mail.back() != '\n')
        mail += '\n';
    return mail;
}
