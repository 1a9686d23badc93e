// SPDX-License-Identifier: MIT
#include "status_line.h"

#include <cstddef>
#include <cstring>

#include "port_map.h"

namespace {

// Composes the status line from a LineStatus as a plain string. StatusLineText joins the parts
// made by the small helpers with this separator, and adds the capture and the other port only when
// they are set. Nothing is kept between calls.
const std::string kSeparator = " \u00b7 ";

std::string DeviceText(const std::string& device) {
    if (device.empty())
        return "no device mapped";
    // The scheme is cut off by its length, which relies on IsNetworkPort accepting only texts that
    // begin with it.
    if (ttyline::IsNetworkPort(device))
        return "RFC 2217 server " + device.substr(std::strlen(ttyline::kRfc2217Scheme));
    return device;
}

const char* FlowText(unsigned flowControl) {
    switch (flowControl) {
        case 1:
            return "XON/XOFF";
        case 2:
            return "RTS/CTS";
        default:
            return "no flow control";
    }
}

std::string StateText(const LineStatus& s) {
    switch (s.state) {
        case LineState::OnLine:
            return "on line";
        case LineState::OffLine:
            return "off line";
        case LineState::Lost:
            return s.reason.empty() ? "lost" : "lost: " + s.reason;
        case LineState::Refused:
            return s.reason.empty() ? "refused" : "refused: " + s.reason;
    }
    // Reached only by a value outside the enum. Without a default case, compilers that check enum
    // switches can warn about a state left out.
    return {};
}

}  // namespace

std::string ShortLineSettings(uint32_t baudRate, unsigned byteSize, unsigned parity,
                              unsigned stopBits) {
    // Both tables are indexed by the DCB's codes, so their order must not change: 9600, 7, 2, 2
    // gives "9600 7E2". A code past the end shows as a question mark.
    static const char kParity[] = "NOEMS";
    static const char* const kStop[] = {"1", "1.5", "2"};
    std::string text = std::to_string(baudRate) + " " + std::to_string(byteSize);
    text += parity < 5 ? kParity[parity] : '?';
    text += stopBits < 3 ? kStop[stopBits] : "?";
    return text;
}

std::string GroupedCount(uint64_t n) {
    std::string digits = std::to_string(n);
    // The index is signed so that short numbers end the loop instead of wrapping round. For
    // 1234567 commas go in at 4 and then 1; for 123 it starts at 0 and none is added. Working from
    // the right keeps the positions still to come valid.
    for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3)
        digits.insert(static_cast<size_t>(i), ",");
    return digits;
}

std::string StatusLineText(const LineStatus& s) {
    std::string text = "COM" + std::to_string(s.port) + kSeparator + DeviceText(s.device);
    text += kSeparator + ShortLineSettings(s.baudRate, s.byteSize, s.parity, s.stopBits) + ", " +
            FlowText(s.flowControl);
    text += kSeparator + StateText(s);
    text += kSeparator + GroupedCount(s.received) + (s.received == 1 ? " byte" : " bytes") +
            " received, " + GroupedCount(s.sent) + " sent";
    if (!s.captureFile.empty())
        text +=
            kSeparator + "capturing into " + s.captureFile + (s.captureLog ? " (log)" : " (raw)");
    if (s.otherPresentPort != 0) {
        text += kSeparator + "COM" + std::to_string(s.otherPresentPort) + " has a device";
        if (!s.otherPresentDevice.empty())
            text += " (" + s.otherPresentDevice + ")";
    }
    return text;
}
