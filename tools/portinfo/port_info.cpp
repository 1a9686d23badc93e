/*
 * Turns a COM number into a description of the device behind it, read from the filesystem and
 * sysfs without opening the device. DescribePort fills its result in stages and returns as soon as
 * a stage leaves nothing more to look at, so later fields keep their initial values; PortSummary
 * then renders whatever was filled in. Lookups that fail yield an empty string or an empty
 * optional instead of an error. Nothing is cached between calls, so a result is a snapshot that
 * unplugging an adapter makes stale.
 */
#include "port_info.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace portinfo {
namespace {

// With a null buffer realpath allocates the result, which is freed here. A path that does not
// resolve, such as a dangling link, gives an empty string.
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

// getline drops the newline that ends a sysfs attribute, so values compare and print directly. An
// absent file reads as an empty line.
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
    if (ttyName.rfind("ttyS", 0) != 0) return false;
    return ReadLine("/sys/class/tty/" + ttyName + "/type") == "0";
}

// Walks up from the tty's device in sysfs to the USB device that carries idVendor.
std::optional<UsbInfo> FindUsbInfo(const std::string& ttyName) {
    // For ttyUSB0 this may resolve to .../1-2/1-2:1.0/ttyUSB0: two steps up, past the interface,
    // directory 1-2 holds idVendor. An unresolved path is empty and skips the loop.
    std::string dir = RealPath("/sys/class/tty/" + ttyName + "/device");
    for (int depth = 0; depth < 8 && dir.size() > std::strlen("/sys/devices"); ++depth) {
        if (Exists(dir + "/idVendor")) {
            UsbInfo info;
            info.vendorId = ReadLine(dir + "/idVendor");
            info.productId = ReadLine(dir + "/idProduct");
            info.manufacturer = ReadLine(dir + "/manufacturer");
            info.product = ReadLine(dir + "/product");
            info.serial = ReadLine(dir + "/serial");
            return info;
        }
        dir = dir.substr(0, dir.rfind('/'));
    }
    return std::nullopt;
}

std::string LinkTarget(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
    std::string target(4096, '\0');
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    // readlink cuts a long target silently, so a completely filled buffer counts as failure.
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return {};
    target.resize(static_cast<size_t>(n));
    return target;
}

}  // namespace

std::string ByIdDirectory() {
    const char* dir = std::getenv("TTYLINE_BY_ID_DIR");
    return (dir && *dir) ? dir : "/dev/serial/by-id";
}

std::vector<std::string> ByIdNames(const std::string& path) {
    std::vector<std::string> names;
    const std::string real = RealPath(path);
    // Without this return, an unresolvable path would match every dangling link in the directory,
    // since both resolve to an empty string.
    if (real.empty()) return names;
    const std::string byId = ByIdDirectory();
    if (DIR* d = opendir(byId.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string link = byId + "/" + e->d_name;
            if (RealPath(link) == real) names.push_back(link);
        }
        closedir(d);
    }
    // readdir promises no order; sorting keeps the output stable between runs.
    std::sort(names.begin(), names.end());
    return names;
}

PortDescription DescribePort(unsigned port) {
    PortDescription d;
    d.port = port;
    d.mapping = ttyline::ResolvePort(port);
    if (d.mapping.source == ttyline::PortSource::None) return d;
    // Nothing on this machine to look at: the server is asked only when the port is opened.
    if (ttyline::IsNetworkPort(d.mapping.path)) {
        d.presence = Presence::Network;
        return d;
    }
    // Read before the device is checked, so a link whose adapter is unplugged still shows where it
    // points.
    d.linkTarget = LinkTarget(d.mapping.path);
    struct stat st {};
    if (stat(d.mapping.path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return d;
    d.realPath = RealPath(d.mapping.path);
    // sysfs lists ports by kernel name, so the name comes from the resolved path and not from a
    // link such as COM5.
    const std::string tty = BaseName(d.realPath);
    d.presence = IsPlaceholderUart(tty) ? Presence::NoUart : Presence::Present;
    d.usb = FindUsbInfo(tty);
    d.byId = ByIdNames(d.realPath);
    return d;
}

std::string PortSummary(const PortDescription& d) {
    std::string text = "COM" + std::to_string(d.port) + ": ";
    if (d.mapping.source == ttyline::PortSource::None) return text + "no device mapped";
    text += d.mapping.path;
    if (!d.linkTarget.empty()) text += " -> " + d.linkTarget;
    // The last path already in the text, so that a link straight to /dev/ttyUSB0 does not print
    // that path twice.
    const std::string& shown = d.linkTarget.empty() ? d.mapping.path : d.linkTarget;
    if (!d.realPath.empty() && d.realPath != shown) text += " -> " + d.realPath;
    text += std::string(" (") + ttyline::PortSourceName(d.mapping.source) + "), ";
    switch (d.presence) {
    case Presence::Present: text += "present"; break;
    case Presence::Missing: text += "not present"; break;
    case Presence::NoUart: text += "no UART fitted"; break;
    case Presence::Network: text += "network port (RFC 2217)"; break;
    }
    if (d.usb) {
        text += "\nUSB " + d.usb->vendorId + ":" + d.usb->productId;
        if (!d.usb->manufacturer.empty()) text += " " + d.usb->manufacturer;
        if (!d.usb->product.empty()) text += " " + d.usb->product;
        if (!d.usb->serial.empty()) text += ", serial " + d.usb->serial;
    }
    return text;
}

}  // namespace portinfo
