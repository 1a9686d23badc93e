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
    std::string path;  // empty when source is None
};

// Resolves COMn for n = 1 to 255; 0 and anything above 255 never have a device. The first
// source that knows the name wins.
PortMapping ResolvePort(unsigned port);

// The ports directory asked in the second step: $TTYLINE_DEVICE_DIR, else
// ${XDG_CONFIG_HOME:-~/.config}/ttyline/ports. Empty when neither can be formed.
std::string PortDirectory();

// "environment", "directory", "built-in" or "none".
const char* PortSourceName(PortSource source);

}  // namespace ttyline
