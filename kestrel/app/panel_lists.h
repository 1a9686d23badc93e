// SPDX-License-Identifier: MIT
// The control panel's lists, as text and item data in the order they are shown, and the
// window title rule. The panel always works with the item data, never the text or position.
#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <vector>

struct ListEntry {
    QString text;
    uint32_t data;
};

// The offered baud rates, in the baud-rate list's order.
inline constexpr std::array<uint32_t, 15> kBaudRates = {110,   300,   600,    1200,   2400,
                                                        4800,  9600,  14400,  19200,  38400,
                                                        56000, 57600, 115200, 128000, 256000};

std::vector<ListEntry> PortEntries();  // "COM1:" = 1 ... "COM255:" = 255
std::vector<ListEntry> BaudRateEntries(const uint32_t (&dwBaudRates)[15]);
std::vector<ListEntry> DisplayModeEntries();
std::vector<ListEntry> BaseEntries();
std::vector<ListEntry> FlowControlEntries();
std::vector<ListEntry> ParityEntries();
std::vector<ListEntry> DataBitsEntries();
std::vector<ListEntry> StopBitsEntries();

// "Kestrel - [name]", with a star before the bracket while the settings differ from those
// last saved or loaded.
QString WindowTitle(const QString& strFileName, bool bChanged);
