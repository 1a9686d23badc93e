#include "port_map.h"

#include <sys/stat.h>

#include <cstdlib>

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

constexpr BuiltInRange kBuiltIn[] = {
    {1, "/dev/ttyS"},
    {33, "/dev/ttyUSB"},
    {65, "/dev/ttyACM"},
    {97, "/dev/ttyAMA"},
};
constexpr unsigned kRangeLength = 32;

}  // namespace

std::string PortDirectory() {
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

    if (const char* path = Variable(("TTYLINE_" + name).c_str()))
        return {PortSource::Environment, path};

    const std::string dir = PortDirectory();
    if (!dir.empty()) {
        // lstat: a link whose device is unplugged is still the user's mapping, and the open
        // then fails instead of silently falling back to a built-in device.
        std::string entry = dir + "/" + name;
        struct stat st {};
        if (lstat(entry.c_str(), &st) == 0)
            return {PortSource::Directory, std::move(entry)};
    }

    for (const auto& range : kBuiltIn) {
        if (port >= range.first && port < range.first + kRangeLength)
            return {PortSource::BuiltIn, range.prefix + std::to_string(port - range.first)};
    }
    return {};
}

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
