// SPDX-License-Identifier: MIT
#include "port_links.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "port_info.h"
#include "port_map.h"

namespace portinfo {
namespace {

std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True only for a prefix followed by at least one digit and nothing else: "/dev/ttyUSB12" matches,
// "/dev/ttyUSB" fails the size test and "ttyUSB0x" the digit search. A by-id name such as
// "usb-..." does not match, so MapPort gives no warning about its number.
bool HasNumberedName(const std::string& path) {
    const std::string name = BaseName(path);
    for (const char* prefix : {"ttyUSB", "ttyACM"}) {
        const size_t n = std::strlen(prefix);
        if (name.size() > n && name.compare(0, n, prefix) == 0 &&
            name.find_first_not_of("0123456789", n) == std::string::npos)
            return true;
    }
    return false;
}

// A symlink's relative text is resolved from the folder that holds the link, not from the working
// directory, so a relative device has to be made absolute before it is stored. If getcwd fails,
// the path comes back as given.
std::string Absolute(const std::string& path) {
    if (path.empty() || path[0] == '/')
        return path;
    std::string cwd(4096, '\0');
    if (!getcwd(cwd.data(), cwd.size()))
        return path;
    // getcwd leaves zero bytes after its text; without this cut they would stand in the middle of
    // the joined path.
    cwd.resize(std::strlen(cwd.c_str()));
    return cwd + "/" + path;
}

// mkdir -p, each missing component with mode 0755.
bool MakeDirectories(const std::string& dir) {
    // The search starts past a leading slash and makes one component longer each round: "/a/b"
    // tries "/a", then, with no further slash, the whole "/a/b", which ends the loop.
    for (size_t slash = 1; slash != std::string::npos;) {
        slash = dir.find('/', slash + 1);
        const std::string part = dir.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    // mkdir reports EEXIST for a plain file too, so the finished path must still prove to be a
    // directory.
    struct stat st {};
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Name(unsigned port) {
    return "COM" + std::to_string(port);
}

// The entry COMn of the ports directory, or an error message in *why.
std::string EntryPath(unsigned port, std::string* why) {
    // An empty return is the failure signal. Both callers pass their result's message as why, so
    // they can return at once.
    if (port == 0 || port > 255) {
        *why = "not a port name: use COM1 to COM255";
        return {};
    }
    const std::string dir = ttyline::PortDirectory();
    if (dir.empty())
        *why = "no ports directory: set TTYLINE_DEVICE_DIR or HOME";
    return dir.empty() ? dir : dir + "/" + Name(port);
}

// lstat looks at the entry itself, so a link whose device is gone still counts as a link. On an
// error other than ENOENT, st stays zeroed and missing false, and the entry is refused.
bool IsLinkOrMissing(const std::string& entry, bool* missing) {
    struct stat st {};
    *missing = lstat(entry.c_str(), &st) != 0 && errno == ENOENT;
    return *missing || S_ISLNK(st.st_mode);
}

}  // namespace

// The length limits leave one to three digits, so strtoul cannot overflow. "COM05" fails on its
// leading zero; "COM256" has the right shape and fails the range test.
unsigned ParsePortName(const std::string& name) {
    if (name.size() < 4 || name.size() > 6 || strncasecmp(name.c_str(), "COM", 3) != 0 ||
        name[3] == '0' || name.find_first_not_of("0123456789", 3) != std::string::npos)
        return 0;
    const unsigned long n = std::strtoul(name.c_str() + 3, nullptr, 10);
    return n <= 255 ? static_cast<unsigned>(n) : 0;
}

std::string LinkTargetFor(const std::string& device) {
    // A URL must not reach Absolute, which would put the working directory in front of it.
    if (ttyline::IsNetworkPort(device))
        return device;
    const std::string path = Absolute(device);
    if (HasNumberedName(path)) {
        const std::vector<std::string> stable = ByIdNames(path);
        if (!stable.empty())
            return stable.front();
    }
    return path;
}

LinkResult MapPort(unsigned port, const std::string& device) {
    LinkResult result;
    const std::string entry = EntryPath(port, &result.message);
    if (entry.empty())
        return result;
    std::string host, service;
    if (ttyline::IsNetworkPort(device) && !ttyline::ParseNetworkPort(device, &host, &service)) {
        result.message = "'" + device + "' is not a network port rfc2217://host:port";
        return result;
    }
    if (device.empty()) {
        result.message = "no device named";
        return result;
    }
    bool missing = false;
    // This test has to come before the rename below, which would replace a plain file without
    // asking.
    if (!IsLinkOrMissing(entry, &missing)) {
        result.message = entry + " is not a link; left as it is";
        return result;
    }
    const std::string dir = entry.substr(0, entry.rfind('/'));
    if (!MakeDirectories(dir)) {
        result.message = "cannot create " + dir + ": " + std::strerror(errno);
        return result;
    }
    const std::string target = LinkTargetFor(device);
    // The temporary link sits in the same directory because rename cannot cross file systems; the
    // process id keeps two processes mapping the same port apart.
    const std::string temporary = dir + "/." + Name(port) + "." + std::to_string(getpid());
    // symlink fails when the name exists, so a leftover from an interrupted run goes first; having
    // nothing to remove is no error.
    unlink(temporary.c_str());
    if (symlink(target.c_str(), temporary.c_str()) != 0 ||
        rename(temporary.c_str(), entry.c_str()) != 0) {
        result.message = "cannot write " + entry + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return result;
    }
    result.ok = true;
    result.message = Name(port) + " -> " + target + " (" + entry + ")";
    struct stat st {};
    // An absent device is only noted and the mapping still succeeds, so a port can be mapped
    // before its adapter is plugged in. stat follows links, so a stable name that leads nowhere
    // counts as absent.
    if (!ttyline::IsNetworkPort(target) && stat(target.c_str(), &st) != 0)
        result.message += ", not present now";
    else if (HasNumberedName(target))
        result.message +=
            ", no stable name found: the number may change when it is plugged in again";
    // ResolvePort asks this variable before the directory, so the new link has no effect while it
    // is set.
    if (const char* env = std::getenv(("TTYLINE_" + Name(port)).c_str()); env && *env)
        result.message += "; TTYLINE_" + Name(port) + " is set and comes first";
    return result;
}

// Removing the link can uncover a built-in device: COM33 without an entry or variable resolves to
// /dev/ttyUSB0. A port with no entry is reported as a failure.
LinkResult UnmapPort(unsigned port) {
    LinkResult result;
    const std::string entry = EntryPath(port, &result.message);
    if (entry.empty())
        return result;
    bool missing = false;
    if (!IsLinkOrMissing(entry, &missing)) {
        result.message = entry + " is not a link; left as it is";
    } else if (missing) {
        result.message = Name(port) + " is not mapped in " + entry.substr(0, entry.rfind('/'));
    } else if (unlink(entry.c_str()) != 0) {
        result.message = "cannot remove " + entry + ": " + std::strerror(errno);
    } else {
        result.ok = true;
        result.message = "removed " + entry;
    }
    return result;
}

}  // namespace portinfo
