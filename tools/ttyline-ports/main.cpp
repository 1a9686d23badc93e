// SPDX-License-Identifier: MIT
// ttyline-ports: which COMn is which device. Lists the ports that resolve to a device that is
// there, how each name was mapped, and what USB adapter stands behind it; `map` and `unmap`
// write and remove the links of the ports directory.
#include <cstdio>
#include <cstring>
#include <string>

#include "port_info.h"
#include "port_links.h"

namespace {

// The caller picks the stream: standard output when help was asked for, standard error when the
// arguments were wrong.
void PrintUsage(FILE* out) {
    std::fputs(
        "Usage: ttyline-ports [--all]\n"
        "       ttyline-ports map COMn DEVICE\n"
        "       ttyline-ports unmap COMn\n"
        "\n"
        "Lists COM1 to COM255 that resolve to a device present on this machine or to a network\n"
        "port: the device path or URL, how the name was mapped (environment TTYLINE_COMn, the\n"
        "ports directory, or the built-in ranges), and for USB adapters the vendor, product,\n"
        "serial number and the /dev/serial/by-id name.\n"
        "\n"
        "  --all    list every mapping, also those whose device is not there\n"
        "  --help   show this text\n"
        "\n"
        "map COMn DEVICE points COMn at DEVICE through a link in the ports directory; a\n"
        "/dev/ttyUSBn or /dev/ttyACMn path is written as the adapter's /dev/serial/by-id name,\n"
        "which stays when it is plugged in again. unmap COMn removes that link.\n"
        "\n"
        "Built-in: COM1-32 /dev/ttyS0-31, COM33-64 /dev/ttyUSB0-31, COM65-96 /dev/ttyACM0-31,\n"
        "COM97-128 /dev/ttyAMA0-31. Ports directory: $TTYLINE_DEVICE_DIR, else\n"
        "${XDG_CONFIG_HOME:-~/.config}/ttyline/ports, holding entries named COMn.\n"
        "A mapping rfc2217://host:port (a variable's value or a link's target) is a port on\n"
        "another machine, served over RFC 2217; it is always listed.\n"
        "TTYLINE_BY_ID_DIR, when set, stands for /dev/serial/by-id (for tests).\n"
        "\n"
        "Under a port that would be refused stands why (\"refused: permission denied: you must\n"
        "be in the group 'dialout' ...\", \"refused: busy: held by process 4242 (minicom)\"), and\n"
        "under one that another process has open, which process. Ports are looked at, never\n"
        "opened.\n",
        out);
}

// Prints one port as a main line with indented detail lines below it. It probes for a refusal and
// for a holder itself, so that work is done just for ports that are listed, not for every number
// tried.
void PrintPort(const portinfo::PortDescription& d) {
    const std::string name = "COM" + std::to_string(d.port);
    std::string shown = d.mapping.path;
    if (!d.linkTarget.empty())
        shown += " -> " + d.linkTarget;
    // The path printed last so far. The resolved path is added only when it differs as text: a
    // link to a by-id name shows three steps, a direct link to /dev/ttyUSB0 shows two.
    const std::string& last = d.linkTarget.empty() ? d.mapping.path : d.linkTarget;
    if (!d.realPath.empty() && d.realPath != last)
        shown += " -> " + d.realPath;
    // The widths are minimums: COM255 fits its column, while a long chain of links is printed
    // whole and pushes the source to the right.
    std::printf("%-7s %-28s  %s", name.c_str(), shown.c_str(),
                ttyline::PortSourceName(d.mapping.source));
    // A port that is present gets no remark; the other states each add their own before the line
    // ends.
    if (d.presence == portinfo::Presence::Missing)
        std::printf("  (not present)");
    if (d.presence == portinfo::Presence::NoUart)
        std::printf("  (no UART fitted)");
    if (d.presence == portinfo::Presence::Network)
        std::printf("  (network port, RFC 2217)");
    std::printf("\n");
    // Vendor and product are printed together whenever a USB device was found. The other
    // attributes are optional in sysfs and come back empty when absent, so each is tested before
    // its label is printed.
    if (d.usb) {
        std::printf("        USB %s:%s", d.usb->vendorId.c_str(), d.usb->productId.c_str());
        if (!d.usb->manufacturer.empty())
            std::printf("  %s", d.usb->manufacturer.c_str());
        if (!d.usb->product.empty())
            std::printf("  %s", d.usb->product.c_str());
        if (!d.usb->serial.empty())
            std::printf("  serial %s", d.usb->serial.c_str());
        std::printf("\n");
    }
    // One device can have several by-id names, so each gets a line of its own.
    for (const auto& link : d.byId)
        std::printf("        %s\n", link.c_str());
    // Why an open would be refused, as far as it shows without opening the device.
    if (const int refusal = portinfo::ProbeRefusal(d); refusal != 0) {
        // A refusal takes precedence: the search for a holder below runs only when the probe
        // returned 0, so a port never shows both lines.
        std::printf("        refused: %s\n", portinfo::RefusalReason(d, refusal).c_str());
    } else if (const auto holder = portinfo::FindHolder(d)) {
        // The process number is printed even when the program name is empty; the brackets then
        // vanish with it, giving "open in process 4242" instead of "open in process 4242
        // (minicom)".
        std::printf("        open in process %ld%s%s%s\n", holder->pid,
                    holder->program.empty() ? "" : " (", holder->program.c_str(),
                    holder->program.empty() ? "" : ")");
    }
}

// Reports the outcome of map or unmap and turns it into the exit status. Success goes to standard
// output, failure to standard error with the program's name in front, so a script can tell them
// apart by stream or by status.
int Link(const portinfo::LinkResult& result) {
    std::fprintf(result.ok ? stdout : stderr, "%s%s\n",
                 result.ok ? "" : "ttyline-ports: ", result.message.c_str());
    return result.ok ? 0 : 1;
}

}  // namespace

// Exit status 0 means done, 1 that a link could not be written or removed, and 2 that the
// arguments were wrong. An empty listing still counts as success.
int main(int argc, char** argv) {
    // The commands are recognised only as the first argument; after an option, as in "--all map",
    // the word is rejected as unknown.
    const bool map = argc > 1 && std::strcmp(argv[1], "map") == 0;
    const bool unmap = argc > 1 && std::strcmp(argv[1], "unmap") == 0;
    if (map || unmap) {
        // The count includes the program's name: map needs a port and a device, unmap just a port.
        // Checking it first makes the argv accesses below valid.
        if (argc != (map ? 4 : 3)) {
            PrintUsage(stderr);
            return 2;
        }
        // 0 is no valid port number, so it serves as the sign of a name that was not accepted.
        const unsigned port = portinfo::ParsePortName(argv[2]);
        if (port == 0) {
            std::fprintf(stderr, "ttyline-ports: '%s' is not a port name: use COM1 to COM255\n",
                         argv[2]);
            return 2;
        }
        return Link(map ? portinfo::MapPort(port, argv[3]) : portinfo::UnmapPort(port));
    }
    bool all = false;
    // Arguments are handled in order, and the first --help or unknown one ends the program before
    // any port is looked at.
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
        if (d.mapping.source == ttyline::PortSource::None)
            continue;
        // A network port is listed as mapped: only an open can tell whether its server answers.
        if (!all && d.presence != portinfo::Presence::Present &&
            d.presence != portinfo::Presence::Network)
            continue;
        // Reached with --all for missing devices and unfitted UARTs too; numbers without a mapping
        // were skipped above in either mode.
        PrintPort(d);
        ++listed;
    }
    // Counts printed ports, not mappings: if every mapped device is absent, a plain run ends here
    // and points to --all.
    if (listed == 0)
        std::printf("No serial ports found. 'ttyline-ports --all' lists every mapping.\n");
    return 0;
}
