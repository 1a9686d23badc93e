// SPDX-License-Identifier: MIT
// What stands behind a port name: the device COMn resolves to, whether it is there now, and for
// USB adapters what the adapter says of itself. ttyline-ports prints it and Kestrel's port list
// shows it as each entry's tooltip.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "port_map.h"

namespace portinfo {

enum class Presence {
    Present,  // a character device
    Missing,  // nothing, or not a character device
    NoUart,   // a ttyS node of the serial driver with no UART fitted
    Network,  // a port on another machine (RFC 2217); whether it answers shows on opening
};

struct UsbInfo {
    std::string vendorId, productId, manufacturer, product, serial;
};

struct PortDescription {
    unsigned port = 0;
    ttyline::PortMapping mapping;
    Presence presence = Presence::Missing;
    std::string linkTarget;         // what the mapped path links to, when it is a link
    std::string realPath;           // the device with links resolved; empty when missing
    std::optional<UsbInfo> usb;     // for USB adapters
    std::vector<std::string> byId;  // /dev/serial/by-id names of the device
};

// Resolves COMn and looks at the device as it is now.
PortDescription DescribePort(unsigned port);

// The folder of stable adapter names: $TTYLINE_BY_ID_DIR when set (tests point it at a folder
// of their own), else /dev/serial/by-id.
std::string ByIdDirectory();

// The stable names in that folder that lead to the same device as `path`, sorted.
std::vector<std::string> ByIdNames(const std::string& path);

// "COM5: /dev/ttyUSB0 (built-in), present" and, for USB adapters, a second line such as
// "USB 0403:6001 FTDI FT232R USB UART, serial A1B2C3"; "COM7: rfc2217://rack:2217 (directory),
// network port (RFC 2217)"; "COM200: no device mapped" otherwise. A link is followed to the
// device it leads to now: "COM5: .../ports/COM5 -> /dev/serial/by-id/usb-... -> /dev/ttyUSB1".
std::string PortSummary(const PortDescription& description);

// Who holds a port, as this machine shows it: the process a live lock file names, else one that
// holds the device's flock (/proc/locks), else another process that has it open (/proc/*/fd),
// which may be the one whose exclusive mark refuses it.
struct Holder {
    enum class How { LockFile, Flock, Open };
    long pid = 0;
    std::string program;  // /proc/PID/comm, empty when not to be read
    How how = How::Open;
};
std::optional<Holder> FindHolder(const PortDescription& description);

// What would refuse the port, looked at without opening it (an open can move a modem line, and
// a device of the machine's own may be its console): ENOENT nothing there, ENOTTY no terminal,
// EACCES not ours to open, EBUSY held (a live lock file or a flock); 0 when nothing is seen
// against it. A network port gives 0: only an open asks its server. An exclusive mark shows
// only on opening.
int ProbeRefusal(const PortDescription& description);

// Words for the reason an open of the port failed, from the errno that IO_OnlineDCB left:
// "permission denied: you must be in the group 'dialout' that owns /dev/ttyUSB0 ...",
// "busy: held by process 4242 (minicom)", "the device refuses these line settings", ...
std::string RefusalReason(const PortDescription& description, int err);

}  // namespace portinfo
