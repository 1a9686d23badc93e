// SPDX-License-Identifier: MIT
// Port names: which device path COMn stands for.
#pragma once

#include <string>

namespace ttyline {

// How a port name was resolved, in the order the sources are asked.
enum class PortSource {
    None,         // no mapping: the port has no device
    Environment,  // TTYLINE_COMn
    Directory,    // an entry COMn in the ports directory
    BuiltIn,      // the fixed ranges of ttyS, ttyUSB, ttyACM and ttyAMA
};

struct PortMapping {
    PortSource source = PortSource::None;
    std::string path;  // empty when source is None; a URL for a port on another machine
};

// Resolves COMn for n = 1 to 255; 0 and anything above 255 never have a device. The first
// source that knows the name wins.
PortMapping ResolvePort(unsigned port);

// A port on another machine, reached over RFC 2217: "rfc2217://host:port", where host is a name,
// an IPv4 address or a bracketed IPv6 address and port is 1 to 65535 in decimal.
constexpr const char* kRfc2217Scheme = "rfc2217://";
bool IsNetworkPort(const std::string& path);

// Splits such a URL into its host (brackets removed) and port. False for anything else, also for
// a host with characters no host name or address has: the parts go to the resolver, never to a
// shell, but a mapping that is plainly wrong is better refused than looked up.
bool ParseNetworkPort(const std::string& url, std::string* host, std::string* port);

// The ports directory asked in the second step: $TTYLINE_DEVICE_DIR, else
// ${XDG_CONFIG_HOME:-~/.config}/ttyline/ports. Empty when neither can be formed.
std::string PortDirectory();

// "environment", "directory", "built-in" or "none".
const char* PortSourceName(PortSource source);

}  // namespace ttyline
