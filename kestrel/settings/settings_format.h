// SPDX-License-Identifier: MIT
// The settings file's format: the thirteen lines the writer saves, and the entries the reader
// acts on. It works on a plain copy of the terminal's settings, so the main window only copies
// them out of the view before a save and back after a read.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// Every value a settings file stores. The device-control block is held as the 28 bytes the file
// stores, each field in little-endian order (DcbBytes and DcbFromBytes convert).
struct TerminalSettings {
    uint8_t nDisplayMode = 15;
    char chBase = 'x';
    uint32_t bLocalEcho = 0;
    uint32_t bCanBackspace = 1;
    uint8_t nPortNumber = 1;
    std::array<uint8_t, 28> dcb{};
    uint8_t nSlowTransmission = 0;

    bool operator==(const TerminalSettings&) const = default;
};

enum class SettingsRead {
    NotOpened,  // nothing was read and nothing changed
    Failed,     // a read error: display settings read so far have changed, port and DCB not
    Complete,   // the whole file was read: port and DCB are the file's too
};

// The file's text for these settings: thirteen lines, each ending with CR LF.
std::string FormatSettings(const TerminalSettings& settings);

// Saves the settings to strPath. True only when every line is on the disk in place of the old
// file; otherwise the old file is left as it was.
bool WriteSettingsFile(const std::string& strPath, const TerminalSettings& settings);

// Reads strPath into settings, which hold the current values on entry. The port is 1 unless the
// file names one; the DCB bytes the file does not cover keep their current values. A Mode line
// with an odd value sets bResetBackCount.
SettingsRead ReadSettingsFile(const std::string& strPath, TerminalSettings& settings,
                              bool& bResetBackCount);

// strtoul with base 16, as a 32-bit unsigned long gives it: leading white space, a sign and a
// 0x prefix are taken, parsing stops at the first other character, no digits give 0 and a value
// beyond 32 bits gives 0xFFFFFFFF.
uint32_t ParseHexValue(const char* psz);
