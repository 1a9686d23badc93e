// SPDX-License-Identifier: MIT
// The device factory: a port's name resolved to a POSIX terminal or a port on another machine,
// or whatever a test has put in its place.
#include <cerrno>
#include <mutex>
#include <utility>

#include "device.h"
#include "device_posix.h"
#include "device_rfc2217.h"
#include "port_map.h"

namespace ttyline {

namespace {

std::mutex g_openerMutex;
DeviceOpener g_opener;

}  // namespace

std::unique_ptr<Device> OpenDevice(uint8_t port) {
    DeviceOpener opener;
    {
        std::lock_guard<std::mutex> guard(g_openerMutex);
        opener = g_opener;
    }
    if (opener)
        return opener(port);
    const PortMapping mapping = ResolvePort(port);
    if (mapping.source == PortSource::None) {
        errno = ENOENT;
        return nullptr;
    }
    if (IsNetworkPort(mapping.path))
        return Rfc2217Device::Open(mapping.path);
    return PosixDevice::Open(mapping.path);
}

void SetDeviceOpener(DeviceOpener opener) {
    std::lock_guard<std::mutex> guard(g_openerMutex);
    g_opener = std::move(opener);
}

}  // namespace ttyline
