// SPDX-License-Identifier: MIT
#include "port_map.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace ttyline {

namespace {

// An empty variable counts as unset: it cannot name anything.
const char* Variable(const char* name) {
    const char* value = std::getenv(name);
    return (value && *value) ? value : nullptr;
}

struct BuiltInRange {
    unsigned first;
    const char* prefix;
};

// With kRangeLength the ranges adjoin without overlap: 1 to 32, 33 to 64, 65 to 96 and 97 to 128.
// Ports 129 to 255 have no built-in device. A longer range would need new starting numbers, as the
// first match wins.
constexpr BuiltInRange kBuiltIn[] = {
    {1, "/dev/ttyS"},
    {33, "/dev/ttyUSB"},
    {65, "/dev/ttyACM"},
    {97, "/dev/ttyAMA"},
};
constexpr unsigned kRangeLength = 32;

}  // namespace

std::string PortDirectory() {
    // Taken as it stands, with no subfolder added and no test for an absolute path, unlike the
    // next choice.
    if (const char* dir = Variable("TTYLINE_DEVICE_DIR"))
        return dir;
    // A relative XDG_CONFIG_HOME is invalid and is ignored, as the base-directory rules say.
    const char* config = Variable("XDG_CONFIG_HOME");
    if (config && config[0] == '/')
        return std::string(config) + "/ttyline/ports";
    if (const char* home = Variable("HOME"))
        return std::string(home) + "/.config/ttyline/ports";
    return {};
}

PortMapping ResolvePort(unsigned port) {
    if (port == 0 || port > 255)
        return {};
    const std::string name = "COM" + std::to_string(port);

    // Whether the path exists is not checked here, so a wrong value does not fall through to the
    // later sources.
    if (const char* path = Variable(("TTYLINE_" + name).c_str()))
        return {PortSource::Environment, path};

    const std::string dir = PortDirectory();
    // With an empty directory the entry would become "/COM5" in the root folder.
    if (!dir.empty()) {
        // lstat: a link whose device is unplugged is still the user's mapping, and the open
        // then fails instead of silently falling back to a built-in device.
        std::string entry = dir + "/" + name;
        struct stat st {};
        if (lstat(entry.c_str(), &st) == 0) {
            // A link cannot point at a URL that a path lookup would follow, so a network port's
            // URL is kept as the link's own text.
            if (S_ISLNK(st.st_mode)) {
                std::string target(4096, '\0');
                // readlink adds no terminator and cuts long text silently. A result that fills the
                // buffer may be cut, so it is not examined as a URL and the entry's own path is
                // returned below.
                const ssize_t n = readlink(entry.c_str(), target.data(), target.size());
                if (n > 0 && static_cast<size_t>(n) < target.size()) {
                    target.resize(static_cast<size_t>(n));
                    if (IsNetworkPort(target))
                        return {PortSource::Directory, std::move(target)};
                }
            }
            // The entry's path is returned rather than its target, so the link is followed when
            // the path is used.
            return {PortSource::Directory, std::move(entry)};
        }
    }

    for (const auto& range : kBuiltIn) {
        // Port 40 falls in the range starting at 33 and gives 40 - 33 = 7, so /dev/ttyUSB7.
        if (port >= range.first && port < range.first + kRangeLength)
            return {PortSource::BuiltIn, range.prefix + std::to_string(port - range.first)};
    }
    return {};
}

bool IsNetworkPort(const std::string& path) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; it is case-sensitive.
    return path.rfind(kRfc2217Scheme, 0) == 0;
}

// Host and port are written only on success; after false the caller's strings are unchanged.
bool ParseNetworkPort(const std::string& url, std::string* host, std::string* port) {
    if (!IsNetworkPort(url))
        return false;
    const std::string rest = url.substr(std::strlen(kRfc2217Scheme));
    std::string h, p;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        // The size test guards the index after the bracket. In "[::1]:2217" the bracket closes at
        // 4, so the host is the three characters from 1, "::1", and the port starts at 6.
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return false;
        h = rest.substr(1, close - 1);
        p = rest.substr(close + 2);
        if (h.empty() || h.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
            return false;
    } else {
        // A colon is not among the host characters, so an IPv6 address without brackets is
        // refused: "::1:2217" splits into host "::1", which fails below.
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos)
            return false;
        h = rest.substr(0, colon);
        p = rest.substr(colon + 1);
        constexpr const char* kHostChars =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.";
        if (h.empty() || h.size() > 253 || h[0] == '-' ||
            h.find_first_not_of(kHostChars) != std::string::npos)
            return false;
    }
    // At most five digits keeps strtoul from overflowing. Leading zeros pass and are dropped when
    // the number is written back: "02217" becomes "2217".
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long number = std::strtoul(p.c_str(), nullptr, 10);
    if (number == 0 || number > 65535)
        return false;
    *host = std::move(h);
    *port = std::to_string(number);
    return true;
}

// Without a default label, compilers that check enum switches can point out a source added later
// but not named here.
const char* PortSourceName(PortSource source) {
    switch (source) {
        case PortSource::Environment:
            return "environment";
        case PortSource::Directory:
            return "directory";
        case PortSource::BuiltIn:
            return "built-in";
        case PortSource::None:
            break;
    }
    return "none";
}

}  // namespace ttyline
