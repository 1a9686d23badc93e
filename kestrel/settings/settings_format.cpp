// SPDX-License-Identifier: MIT
#include "settings_format.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "settings_file.h"

namespace {

// Turns terminal settings into INI-style text and back, and carries that text to and from disk
// through CSettingsFile. Saving builds the whole text first, then writes and commits it. Reading
// takes one entry at a time and applies it by exact section and key name; other entries, the
// Version line among them, are ignored. Numbers travel as hexadecimal in both directions, while
// Base is a raw character.
constexpr std::string_view kCrLf = "\r\n";

// "%2x" with its blanks turned into '0': two digits at least, more when the value needs them.
std::string Widened(uint32_t value) {
    // Eight hex digits and the terminator are the most a 32-bit value needs. 5 prints as " 5" and
    // becomes "05"; 0x1ff stays "1ff".
    char buf[16];
    std::snprintf(buf, sizeof buf, "%2x", value);
    std::string text = buf;
    for (char& c : text)
        if (c == ' ')
            c = '0';
    return text;
}

void AddLine(std::string& text, std::string_view line) {
    text.append(line);
    text.append(kCrLf);
}

// A repeated key overrides the earlier one, except that a shorter DCB replaces only the bytes it
// covers. An odd last digit stands alone: "123" gives bytes 0x12 and 0x03.
void ApplyEntry(const std::string& strSection, const std::string& strKey,
                const std::string& strValue, TerminalSettings& settings, uint8_t& nPort,
                std::array<uint8_t, 28>& dcb, bool& bResetBackCount) {
    const uint32_t value = ParseHexValue(strValue.c_str());
    if (strSection == "DisplayMode") {
        if (strKey == "Mode") {
            settings.nDisplayMode = static_cast<uint8_t>(value);
            if (value & 1)
                bResetBackCount = true;
        } else if (strKey == "Base") {
            settings.chBase = strValue.empty() ? '\0' : strValue.front();
        } else if (strKey == "Echo") {
            // Kept at full width, not reduced to 0 or 1, so a save writes the same number back.
            settings.bLocalEcho = value;
        } else if (strKey == "Backspace") {
            settings.bCanBackspace = value;
        }
    } else if (strSection == "Comms") {
        if (strKey == "Port") {
            nPort = static_cast<uint8_t>(value);
        } else if (strKey == "DCB") {
            // Pair k gives byte k; digits beyond the block's 28 bytes are ignored.
            for (size_t k = 0; k < dcb.size() && 2 * k < strValue.size(); ++k)
                dcb[k] = static_cast<uint8_t>(ParseHexValue(strValue.substr(2 * k, 2).c_str()));
        } else if (strKey == "SlowTransmission") {
            // Only the low byte counts: "2" becomes 1, but "100" is 0x100 and becomes 0.
            const auto v = static_cast<uint8_t>(value);
            settings.nSlowTransmission = v > 1 ? 1 : v;
        }
    }
}

}  // namespace

uint32_t ParseHexValue(const char* psz) {
    const char* p = psz;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    const bool bNegative = *p == '-';
    // strtoul sets errno on overflow but never clears it, so an old ERANGE would otherwise pass
    // for this call's.
    errno = 0;
    const unsigned long value = std::strtoul(psz, nullptr, 16);
    if (errno == ERANGE)
        return 0xFFFFFFFFu;
    // unsigned long has 64 bits here; files mean what a 32-bit conversion makes of them.
    const unsigned long magnitude = bNegative ? 0ul - value : value;
    if (magnitude > 0xFFFFFFFFul)
        return 0xFFFFFFFFu;
    // "-1" arrives as 64 one bits with magnitude 1, passes the range check, and its low half gives
    // 0xFFFFFFFF.
    return static_cast<uint32_t>(value);
}

std::string FormatSettings(const TerminalSettings& settings) {
    std::string text;
    AddLine(text, "[Version]");
    AddLine(text, "Version=1");
    AddLine(text, "");
    AddLine(text, "[DisplayMode]");
    AddLine(text, "Mode=" + Widened(settings.nDisplayMode));
    // "%c" of a zero base writes nothing, so the line reads back as the same zero.
    AddLine(text, settings.chBase ? std::string("Base=") + settings.chBase : "Base=");
    AddLine(text, "Echo=" + Widened(settings.bLocalEcho));
    AddLine(text, "Backspace=" + Widened(settings.bCanBackspace));
    AddLine(text, "");
    AddLine(text, "[Comms]");
    AddLine(text, "Port=" + Widened(settings.nPortNumber));
    // The reader cuts this value into pairs, so each byte must fill two digits; an unpadded 5
    // would shift all later bytes.
    std::string dcb = "DCB=";
    for (uint8_t byte : settings.dcb)
        dcb += Widened(byte);
    AddLine(text, dcb);
    char slow[32];
    std::snprintf(slow, sizeof slow, "SlowTransmission=%x", settings.nSlowTransmission);
    AddLine(text, slow);
    return text;
}

bool WriteSettingsFile(const std::string& strPath, const TerminalSettings& settings) {
    CSettingsFile file;
    if (!file.OpenForSaving(strPath))
        return false;
    try {
        file.WriteString(FormatSettings(settings));
        // Reached only if WriteString did not throw.
        file.Commit();
    } catch (const CFileException&) {
        return false;
    }
    return true;
}

SettingsRead ReadSettingsFile(const std::string& strPath, TerminalSettings& settings,
                              bool& bResetBackCount) {
    CSettingsFile file;
    if (!file.OpenForReading(strPath))
        return SettingsRead::NotOpened;
    // Port and DCB collect in locals and reach settings only after the loop ends without an
    // exception.
    uint8_t nPort = 1;
    std::array<uint8_t, 28> dcb = settings.dcb;
    std::string strSection, strKey, strValue;
    try {
        while (file.ReadEntry(strSection, strKey, strValue))
            ApplyEntry(strSection, strKey, strValue, settings, nPort, dcb, bResetBackCount);
    } catch (const CFileException&) {
        return SettingsRead::Failed;
    }
    settings.nPortNumber = nPort;
    settings.dcb = dcb;
    return SettingsRead::Complete;
}
