// SPDX-License-Identifier: MIT
// Writing and removing the links of the ports directory: `ttyline-ports map` and `unmap`.
#pragma once

#include <string>

namespace portinfo {

struct LinkResult {
    bool ok = false;
    std::string message;  // what was done, or why not; one line
};

// "COM5" (any case) gives 5; 0 for anything that is not COM1 to COM255.
unsigned ParsePortName(const std::string& name);

// What a link for `device` should point to: a network port's URL as it is; a ttyUSBn or ttyACMn
// device by its stable name in the by-id folder when it has one (the kernel may give the
// adapter another number when it is plugged in again, its stable name stays); any other path
// as given, made absolute.
std::string LinkTargetFor(const std::string& device);

// Points COMn of the ports directory at the device, creating the directory when needed. An
// entry COMn that is not a link is never replaced. The link is swapped in whole by a rename,
// so a program resolving the name meanwhile sees the old link or the new one.
LinkResult MapPort(unsigned port, const std::string& device);

// Removes the link COMn from the ports directory; an entry that is not a link stays.
LinkResult UnmapPort(unsigned port);

}  // namespace portinfo
