// ttyline-ports: which COMn is which device. Lists the ports that resolve to a device that is
// there, how each name was mapped, and what USB adapter stands behind it.
#include <cstdio>
#include <cstring>
#include <string>

#include "port_info.h"

namespace {

void PrintUsage(FILE* out) {
    std::fputs(
        "Usage: ttyline-ports [--all]\n"
        "\n"
        "Lists COM1 to COM255 that resolve to a device present on this machine or to a network\n"
        "port: the device path or URL, how the name was mapped (environment TTYLINE_COMn, the\n"
        "ports directory, or the built-in ranges), and for USB adapters the vendor, product,\n"
        "serial number and the /dev/serial/by-id name.\n"
        "\n"
        "  --all    list every mapping, also those whose device is not there\n"
        "  --help   show this text\n"
        "\n"
        "Built-in: COM1-32 /dev/ttyS0-31, COM33-64 /dev/ttyUSB0-31, COM65-96 /dev/ttyACM0-31,\n"
        "COM97-128 /dev/ttyAMA0-31. Ports directory: $TTYLINE_DEVICE_DIR, else\n"
        "${XDG_CONFIG_HOME:-~/.config}/ttyline/ports, holding entries named COMn.\n"
        "A mapping rfc2217://host:port (a variable's value or a link's target) is a port on\n"
        "another machine, served over RFC 2217; it is always listed.\n",
        out);
}

void PrintPort(const portinfo::PortDescription& d) {
    const std::string name = "COM" + std::to_string(d.port);
    std::string shown = d.mapping.path;
    if (!d.realPath.empty() && d.realPath != d.mapping.path) shown += " -> " + d.realPath;
    std::printf("%-7s %-28s  %s", name.c_str(), shown.c_str(),
                ttyline::PortSourceName(d.mapping.source));
    if (d.presence == portinfo::Presence::Missing) std::printf("  (not present)");
    if (d.presence == portinfo::Presence::NoUart) std::printf("  (no UART fitted)");
    if (d.presence == portinfo::Presence::Network) std::printf("  (network port, RFC 2217)");
    std::printf("\n");
    if (d.usb) {
        std::printf("        USB %s:%s", d.usb->vendorId.c_str(), d.usb->productId.c_str());
        if (!d.usb->manufacturer.empty()) std::printf("  %s", d.usb->manufacturer.c_str());
        if (!d.usb->product.empty()) std::printf("  %s", d.usb->product.c_str());
        if (!d.usb->serial.empty()) std::printf("  serial %s", d.usb->serial.c_str());
        std::printf("\n");
    }
    for (const auto& link : d.byId) std::printf("        %s\n", link.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    bool all = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--all") == 0) {
            all = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintUsage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "ttyline-ports: unknown argument '%s'\n\n", argv[i]);
            PrintUsage(stderr);
            return 2;
        }
    }

    int listed = 0;
    for (unsigned port = 1; port <= 255; ++port) {
        const portinfo::PortDescription d = portinfo::DescribePort(port);
        if (d.mapping.source == ttyline::PortSource::None) continue;
        // A network port is listed as mapped: only an open can tell whether its server answers.
        if (!all && d.presence != portinfo::Presence::Present &&
            d.presence != portinfo::Presence::Network)
            continue;
        PrintPort(d);
        ++listed;
    }
    if (listed == 0)
        std::printf("No serial ports found. 'ttyline-ports --all' lists every mapping.\n");
    return 0;
}
