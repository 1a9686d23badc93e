// SPDX-License-Identifier: MIT
#include "panel_lists.h"

// Builds the rows of the panel's lists, pairing each shown text with a number, and composes the
// window title. The functions keep no state and return their results by value, so they can be
// called in any order and a caller may change what it gets.
std::vector<ListEntry> PortEntries() {
    std::vector<ListEntry> entries;
    for (uint32_t port = 1; port <= 255; ++port)
        entries.push_back({QStringLiteral("COM%1:").arg(port), port});
    return entries;
}

// The parameter is a reference to an array of exactly 15 rates, so a table of another length does
// not compile and the loop knows where to end.
std::vector<ListEntry> BaudRateEntries(const uint32_t (&dwBaudRates)[15]) {
    std::vector<ListEntry> entries;
    for (uint32_t rate : dwBaudRates)
        entries.push_back({QString::number(rate), rate});
    return entries;
}

std::vector<ListEntry> DisplayModeEntries() {
    return {{QStringLiteral("Printable Characters or Auto-ASCII"), 15},
            {QStringLiteral("Characters and ASCII"), 13},
            {QStringLiteral("Printable Characters Only"), 12},
            {QStringLiteral("Characters Only"), 4},
            {QStringLiteral("ASCII Only"), 1}};
}

// The item data is the character's code, widened to uint32_t, so a reader has to compare it with
// 'x', 'u', 'o' or 'b'.
std::vector<ListEntry> BaseEntries() {
    return {{QStringLiteral("Hexadecimal"), 'x'},
            {QStringLiteral("Decimal"), 'u'},
            {QStringLiteral("Octal"), 'o'},
            {QStringLiteral("Binary"), 'b'}};
}

std::vector<ListEntry> FlowControlEntries() {
    return {{QStringLiteral("No Flow Ctrl"), 0},
            {QStringLiteral("Software"), 1},
            {QStringLiteral("Hardware"), 2}};
}

std::vector<ListEntry> ParityEntries() {
    // Even stands before Odd; the item data are the DCB's own codes.
    return {{QStringLiteral("No Parity"), 0},
            {QStringLiteral("Even"), 2},
            {QStringLiteral("Odd"), 1},
            {QStringLiteral("Mark"), 3},
            {QStringLiteral("Space"), 4}};
}

std::vector<ListEntry> DataBitsEntries() {
    std::vector<ListEntry> entries;
    for (uint32_t bits = 4; bits <= 8; ++bits)
        entries.push_back({QStringLiteral("%1 Data Bits").arg(bits), bits});
    return entries;
}

// The data are codes, not counts: 1 stands for one and a half stop bits, and a single stop bit is
// 0.
std::vector<ListEntry> StopBitsEntries() {
    return {{QStringLiteral("1 Stop Bit"), 0},
            {QStringLiteral("1.5 Stop Bits"), 1},
            {QStringLiteral("2 Stop Bits"), 2}};
}

QString WindowTitle(const QString& strFileName, bool bChanged) {
    return QStringLiteral("Kestrel - [") + strFileName +
           (bChanged ? QStringLiteral("*]") : QStringLiteral("]"));
}
