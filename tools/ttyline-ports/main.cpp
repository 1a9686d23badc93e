// ttyline-ports: which COMn is which device. Lists the ports that resolve to a device that is
// there, how each name was mapped, and what USB adapter stands behind it.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "port_map.h"

namespace {

void PrintUsage(FILE* out) {
    std::fputs(
        "Usage: ttyline-ports [--all]\n"
        "\n"
        "Lists COM1 to COM255 that resolve to a device present on this machine: the device\n"
        "path, how the name was mapped (environment TTYLINE_COMn, the ports directory, or the\n"
        "built-in ranges), and for USB adapters the vendor, product, serial number and the\n"
        "/dev/serial/by-id name.\n"
        "\n"
        "  --all    list every mapping, also those whose device is not there\n"
        "  --help   show this text\n"
        "\n"
        "Built-in: COM1-32 /dev/ttyS0-31, COM33-64 /dev/ttyUSB0-31, COM65-96 /dev/ttyACM0-31,\n"
        "COM97-128 /dev/ttyAMA0-31. Ports directory: $TTYLINE_DEVICE_DIR, else\n"
        "${XDG_CONFIG_HOME:-~/.config}/ttyline/ports, holding entries named COMn.\n",
        out);
}

std::string RealPath(const std::string& path) {
    std::string result;
    if (char* real = realpath(path.c_str(), nullptr)) {
        result = real;
        std::free(real);
    }
    return result;
}

std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ReadLine(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

bool Exists(const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0;
}

// The serial driver makes ttyS nodes for UARTs that are not fitted; their type is 0.
bool IsPlaceholderUart(const std::string& ttyName) {
    if (ttyName.rfind("ttyS", 0) != 0)
        return false;
    const std::string type = ReadLine("/sys/class/tty/" + ttyName + "/type");
    return type == "0";
}

enum class Presence { Present, Missing, NoUart };

Presence CheckDevice(const std::string& path, std::string* real) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return Presence::Missing;
    *real = RealPath(path);
    return IsPlaceholderUart(BaseName(*real)) ? Presence::NoUart : Presence::Present;
}

struct UsbInfo {
    std::string vendorId, productId, manufacturer, product, serial;
};

// Walks up from the tty's device in sysfs to the USB device that carries idVendor.
bool FindUsbInfo(const std::string& ttyName, UsbInfo* info) {
    std::string dir = RealPath("/sys/class/tty/" + ttyName + "/device");
    for (int depth = 0; depth < 8 && dir.size() > std::strlen("/sys/devices"); ++depth) {
        if (Exists(dir + "/idVendor")) {
            info->vendorId = ReadLine(dir + "/idVendor");
            info->productId = ReadLine(dir + "/idProduct");
            info->manufacturer = ReadLine(dir + "/manufacturer");
            info->product = ReadLine(dir + "/product");
            info->serial = ReadLine(dir + "/serial");
            return true;
        }
        dir = dir.substr(0, dir.rfind('/'));
    }
    return false;
}

std::vector<std::string> ByIdNames(const std::string& real) {
    std::vector<std::string> names;
    const std::string byId = "/dev/serial/by-id";
    if (DIR* d = opendir(byId.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string link = byId + "/" + e->d_name;
            if (RealPath(link) == real)
                names.push_back(link);
        }
        closedir(d);
    }
    return names;
}

void PrintPort(unsigned port, const ttyline::PortMapping& mapping, Presence presence,
               const std::string& real) {
    const std::string name = "COM" + std::to_string(port);
    std::string shown = mapping.path;
    if (!real.empty() && real != mapping.path)
        shown += " -> " + real;
    std::printf("%-7s %-28s  %s", name.c_str(), shown.c_str(),
                ttyline::PortSourceName(mapping.source));
    if (presence == Presence::Missing)
        std::printf("  (not present)");
    if (presence == Presence::NoUart)
        std::printf("  (no UART fitted)");
    std::printf("\n");
    if (presence == Presence::Missing)
        return;

    UsbInfo usb;
    if (FindUsbInfo(BaseName(real), &usb)) {
        std::printf("        USB %s:%s", usb.vendorId.c_str(), usb.productId.c_str());
        if (!usb.manufacturer.empty())
            std::printf("  %s", usb.manufacturer.c_str());
        if (!usb.product.empty())
            std::printf("  %s", usb.product.c_str());
        if (!usb.serial.empty())
            std::printf("  serial %s", usb.serial.c_str());
        std::printf("\n");
    }
    for (const auto& link : ByIdNames(real))
        std::printf("        %s\n", link.c_str());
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
        const ttyline::PortMapping mapping = ttyline::ResolvePort(port);
        if (mapping.source == ttyline::PortSource::None)
            continue;
        std::string real;
        const Presence presence = CheckDevice(mapping.path, &real);
        if (!all && presence != Presence::Present)
            continue;
        PrintPort(port, mapping, presence, real);
        ++listed;
    }
    if (listed == 0)
        std::printf("No serial ports found. 'ttyline-ports --all' lists every mapping.\n");
    return 0;
}
