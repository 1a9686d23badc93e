// SPDX-License-Identifier: MIT
#include "port_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lock_file.h"

namespace portinfo {
namespace {

// Describes a COM port and explains why it cannot be opened. DescribePort maps the number to a
// path and gathers what the device directory and sysfs tell into a PortDescription, which
// PortSummary turns into text. ProbeRefusal checks such a description against the live system,
// without opening the device, and gives an errno value or 0; RefusalReason puts an errno value
// into words. Holders and permissions are looked up afresh in each call, so two calls in a row can
// differ when a program exits or a device is unplugged.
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

// A file that is absent or cannot be read gives an empty string, so callers treat a missing sysfs
// attribute like an empty one.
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
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (ttyName.rfind("ttyS", 0) != 0)
        return false;
    // Without a type file the line is empty, not "0", and the port counts as fitted.
    return ReadLine("/sys/class/tty/" + ttyName + "/type") == "0";
}

// Walks up from the tty's device in sysfs to the USB device that carries idVendor.
std::optional<UsbInfo> FindUsbInfo(const std::string& ttyName) {
    // A tty without a device link gives an empty path here; the loop's length test then fails at
    // once and the result is nullopt.
    std::string dir = RealPath("/sys/class/tty/" + ttyName + "/device");
    // A USB adapter typically resolves to .../1-2/1-2:1.0/ttyUSB0, and idVendor lies two levels up
    // in 1-2. The walk gives up after eight levels, or once the path is no longer than
    // /sys/devices itself, so it ends for devices that are not on USB.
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

// Gives the link's text as stored, one step only and possibly relative, where RealPath follows the
// whole chain. Anything but a symbolic link gives an empty string.
std::string LinkTarget(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return {};
    std::string target(4096, '\0');
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    // readlink cuts a long target without telling and adds no zero byte, so a result that fills
    // the buffer may be incomplete and is dropped.
    if (n <= 0 || static_cast<size_t>(n) >= target.size())
        return {};
    target.resize(static_cast<size_t>(n));
    return target;
}

}  // namespace

std::string ByIdDirectory() {
    const char* dir = std::getenv("TTYLINE_BY_ID_DIR");
    return (dir && *dir) ? dir : "/dev/serial/by-id";
}

// Collects the by-id links that lead to the same device as the given path. Both sides are resolved
// before they are compared, so the path may itself be a link; a path that does not resolve has no
// names.
std::vector<std::string> ByIdNames(const std::string& path) {
    std::vector<std::string> names;
    const std::string real = RealPath(path);
    if (real.empty())
        return names;
    const std::string byId = ByIdDirectory();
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
    // readdir gives the entries in no particular order; sorting keeps the result stable between
    // calls.
    std::sort(names.begin(), names.end());
    return names;
}

// Fills the description step by step and returns early once there is nothing further to look at,
// leaving the later fields at their defaults.
PortDescription DescribePort(unsigned port) {
    PortDescription d;
    d.port = port;
    d.mapping = ttyline::ResolvePort(port);
    if (d.mapping.source == ttyline::PortSource::None)
        return d;
    // Nothing on this machine to look at: the server is asked only when the port is opened.
    if (ttyline::IsNetworkPort(d.mapping.path)) {
        d.presence = Presence::Network;
        return d;
    }
    d.linkTarget = LinkTarget(d.mapping.path);
    struct stat st {};
    // stat follows links, so a link to a character device passes. A dangling link or a regular
    // file ends here, with linkTarget already filled for the summary.
    if (stat(d.mapping.path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return d;
    d.realPath = RealPath(d.mapping.path);
    // sysfs lists terminals by their kernel names, so the name comes from the resolved path: a
    // by-id link that leads to /dev/ttyUSB0 is looked up as ttyUSB0.
    const std::string tty = BaseName(d.realPath);
    d.presence = IsPlaceholderUart(tty) ? Presence::NoUart : Presence::Present;
    d.usb = FindUsbInfo(tty);
    d.byId = ByIdNames(d.realPath);
    return d;
}

std::string PortSummary(const PortDescription& d) {
    std::string text = "COM" + std::to_string(d.port) + ": ";
    if (d.mapping.source == ttyline::PortSource::None)
        return text + "no device mapped";
    text += d.mapping.path;
    if (!d.linkTarget.empty())
        text += " -> " + d.linkTarget;
    // The real path is added only when it differs from the last one printed. A link with the
    // relative target ttyUSB0 shows "-> ttyUSB0 -> /dev/ttyUSB0"; one with the absolute target
    // /dev/ttyUSB0 shows it once.
    const std::string& shown = d.linkTarget.empty() ? d.mapping.path : d.linkTarget;
    if (!d.realPath.empty() && d.realPath != shown)
        text += " -> " + d.realPath;
    text += std::string(" (") + ttyline::PortSourceName(d.mapping.source) + "), ";
    switch (d.presence) {
        case Presence::Present:
            text += "present";
            break;
        case Presence::Missing:
            text += "not present";
            break;
        case Presence::NoUart:
            text += "no UART fitted";
            break;
        case Presence::Network:
            text += "network port (RFC 2217)";
            break;
    }
    if (d.usb) {
        text += "\nUSB " + d.usb->vendorId + ":" + d.usb->productId;
        if (!d.usb->manufacturer.empty())
            text += " " + d.usb->manufacturer;
        if (!d.usb->product.empty())
            text += " " + d.usb->product;
        if (!d.usb->serial.empty())
            text += ", serial " + d.usb->serial;
    }
    return text;
}

}  // namespace portinfo

namespace portinfo {
namespace {

// Empty when the process has ended meanwhile; HolderWords then gives the number alone.
std::string Program(long pid) {
    return ReadLine("/proc/" + std::to_string(pid) + "/comm");
}

// Signal 0 delivers nothing and only tests whether the process exists; EPERM means that it does
// but belongs to someone else. The test for a positive PID comes first because kill takes 0 and
// negative numbers as process groups.
bool Alive(long pid) {
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The device's node: where the lock file, /proc/locks and /proc/*/fd are looked up.
bool DeviceNode(const PortDescription& d, struct stat* st) {
    // The node is looked at again, since the device can have been unplugged after the description
    // was made.
    return d.presence != Presence::Network && d.presence != Presence::Missing &&
           !d.mapping.path.empty() && stat(d.mapping.path.c_str(), st) == 0 && S_ISCHR(st->st_mode);
}

long LockFileHolder(const PortDescription& d) {
    const std::string dir = ttyline::LockDirectory();
    if (dir.empty())
        return 0;
    const long pid = ttyline::LockFileOwner(dir + "/" + ttyline::LockFileName(d.mapping.path));
    // A PID that has ended, or this process's own, counts as no holder, and so does the 0 for a
    // file that names none or could mean two. FindHolder then goes on to its next source.
    return pid != static_cast<long>(getpid()) && Alive(pid) ? pid : 0;
}

// /proc/locks: "1: FLOCK  ADVISORY  WRITE 4242 00:05:87 0 EOF", the node as the file system's
// device (hex major:minor) and inode.
long FlockHolder(const struct stat& node) {
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, where;
        long pid = 0;
        if (!(fields >> number >> kind))
            continue;
        if (kind == "->")
            fields >> kind;  // a waiter
        if (kind != "FLOCK" || !(fields >> mode >> access >> pid >> where))
            continue;
        unsigned fsMajor = 0, fsMinor = 0;
        unsigned long long inode = 0;
        // The numbers of the device are hexadecimal and the inode is decimal: "00:05:87" is major
        // 0, minor 5, inode 87.
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &fsMajor, &fsMinor, &inode) != 3)
            continue;
        // This compares st_dev, the file system the node lies on, because a flock belongs to the
        // inode. IsTerminalNode and the /proc search use st_rdev, the device the node stands for.
        if (makedev(fsMajor, fsMinor) == node.st_dev && inode == node.st_ino &&
            pid != static_cast<long>(getpid()))
            return pid;
    }
    return 0;
}

// A node of one of the kernel's terminal drivers (/proc/tty/drivers: name, node, major, minors).
bool IsTerminalNode(const struct stat& node) {
    std::ifstream in("/proc/tty/drivers");
    std::string line;
    bool known = false;
    while (std::getline(in, line)) {
        known = true;
        std::istringstream fields(line);
        std::string name, path, minors;
        unsigned driverMajor = 0;
        if (!(fields >> name >> path >> driverMajor >> minors))
            continue;
        unsigned first = 0, last = 0;
        // "64-95" fills both ends and gives 2; a single minor such as "5" gives 1 and becomes a
        // range of one.
        const int n = std::sscanf(minors.c_str(), "%u-%u", &first, &last);
        if (n == 1)
            last = first;
        if (n >= 1 && driverMajor == major(node.st_rdev) && minor(node.st_rdev) >= first &&
            minor(node.st_rdev) <= last)
            return true;
    }
    return !known;  // nothing to tell by: the open decides
}

std::string GroupName(gid_t gid) {
    // The reentrant lookup keeps its strings in this buffer, so the name must be copied into the
    // result before the buffer goes. A group that is unknown or does not fit is shown by its
    // number.
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->gr_name;
    return std::to_string(gid);
}

std::string UserName(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return std::to_string(uid);
}

// Whether the user is a member of the group by the account database, and whether this process
// (this login session) already has it.
bool InGroupNow(gid_t gid) {
    // Asked separately because getgroups need not list the effective group.
    if (getegid() == gid)
        return true;
    // The first call only asks for the count. Should the second one fail or give another count,
    // the answer is no.
    const int n = getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<size_t>(std::max(n, 0)));
    if (n > 0 && getgroups(n, groups.data()) == n)
        return std::find(groups.begin(), groups.end(), gid) != groups.end();
    return false;
}

bool InGroupByAccount(gid_t gid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    // Room for 64 groups is a first guess. When it is too small, getgrouplist fails but stores the
    // number needed in count, and the second call runs with that much room.
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    // Cuts the unused entries off. They are zero and would otherwise pass for membership in group
    // 0.
    groups.resize(static_cast<size_t>(count));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// Picks the advice by what stands in the way: the node's mode, this session's groups, or the
// account's groups. The order matters, since joining a group helps only if the group may open the
// node.
std::string PermissionWords(const PortDescription& d) {
    struct stat st {};
    const std::string& path = d.mapping.path;
    if (stat(path.c_str(), &st) != 0)
        return "permission denied";
    const std::string group = GroupName(st.st_gid);
    // A port is opened for reading and writing, so both bits are needed: mode 0660 passes, while
    // 0620 lets the group only write and is reported as the owner's alone.
    const bool groupMayOpen = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    if (!groupMayOpen)
        return "permission denied: only its owner '" + UserName(st.st_uid) + "' may open " + path;
    if (InGroupNow(st.st_gid))
        return "permission denied, although you are in the group '" + group + "' that owns " + path;
    // A running session keeps the groups it got at login, so someone added since is a member by
    // the account database but not yet here, and has to log in again.
    if (InGroupByAccount(st.st_gid))
        return "permission denied: you are in the group '" + group + "' that owns " + path +
               ", but not yet in this session: log in again";
    return "permission denied: you must be in the group '" + group + "' that owns " + path +
           " (sudo usermod -aG " + group + " \"$USER\", then log in again)";
}

std::string HolderWords(const Holder& h) {
    std::string text = "process " + std::to_string(h.pid);
    if (!h.program.empty())
        text += " (" + h.program + ")";
    return text;
}

}  // namespace

// Asks three sources in turn and takes the first answer: the lock file, the kernel's list of
// flocks, then the open descriptors of other processes. The source is kept in how, because
// ProbeRefusal treats the last one differently.
std::optional<Holder> FindHolder(const PortDescription& d) {
    struct stat node {};
    if (!DeviceNode(d, &node))
        return std::nullopt;
    Holder h;
    if ((h.pid = LockFileHolder(d)) != 0)
        h.how = Holder::How::LockFile;
    else if ((h.pid = FlockHolder(node)) != 0)
        h.how = Holder::How::Flock;
    else if ((h.pid = ttyline::ProcessWithDeviceOpen(node.st_rdev)) > 0)
        h.how = Holder::How::Open;
    else
        return std::nullopt;
    h.program = Program(h.pid);
    return h;
}

// Returns the errno value to expect from an open, or 0 when nothing speaks against it. The tests
// run from the mapping to the node, its type, the permissions and last the holder, so the most
// basic obstacle is the one reported.
int ProbeRefusal(const PortDescription& d) {
    if (d.mapping.source == ttyline::PortSource::None)
        return ENOENT;
    // A network port has no local node to test, so it passes here and only the real open can tell
    // more.
    if (d.presence == Presence::Network)
        return 0;
    struct stat node {};
    if (d.presence == Presence::Missing || !DeviceNode(d, &node))
        return ENOENT;
    if (d.presence == Presence::NoUart)
        return EIO;
    if (!IsTerminalNode(node))
        return ENOTTY;
    // AT_EACCESS tests with the effective user and group, as open does; by default the call would
    // use the real ones.
    if (faccessat(AT_FDCWD, d.mapping.path.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
        return errno == EACCES || errno == EPERM ? EACCES : errno;
    const std::optional<Holder> holder = FindHolder(d);
    // A program that merely has the device open does not prevent a second open, so only a lock
    // file or a flock counts as busy.
    if (holder && holder->how != Holder::How::Open)
        return EBUSY;
    return 0;
}

// Takes a result of ProbeRefusal or another errno value. The description must belong to the same
// port, since one value can read differently by mapping and presence.
std::string RefusalReason(const PortDescription& d, int err) {
    const std::string& path = d.mapping.path;
    switch (err) {
        case ENOENT:
            if (d.mapping.source == ttyline::PortSource::None)
                return "no device is mapped to COM" + std::to_string(d.port);
            if (d.presence == Presence::Network)
                return path + " is not a network port's address";
            return "there is no device " + path;
        case EACCES:
        case EPERM:
            return PermissionWords(d);
        case EBUSY: {
            // The holder is searched for now, not when the error arose, so it can have gone or be
            // hidden from this user; the general text then stands in.
            if (const std::optional<Holder> holder = FindHolder(d))
                return "busy: held by " + HolderWords(*holder);
            return "busy: another program holds it, or one that has ended left its exclusive mark, "
                   "which only a privileged user may override (closing the other side of a "
                   "pseudo-terminal clears it)";
        }
        case ENOTTY:
            return path + " is not a terminal";
        case ENXIO:
        case ENODEV:
            return d.presence == Presence::NoUart
                       ? "no UART is fitted behind " + path
                       : "no device answers behind " + path + " (unplugged?)";
        case EIO:
            return "the device does not respond (input/output error)";
        case EINVAL:
            return "the device refuses these line settings";
        case ETIMEDOUT:
            return "the network port did not answer in time";
        case ECONNREFUSED:
            return "the network port refused the connection";
        case ECONNRESET:
            return "the network port closed the connection (in use by another client?)";
        case EHOSTUNREACH:
        case ENETUNREACH:
            return "the network port's host cannot be found or reached";
        case 0:
            // No error gives an empty text, which callers can test for.
            return {};
        default:
            return std::strerror(err);
    }
}

}  // namespace portinfo
