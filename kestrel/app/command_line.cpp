// SPDX-License-Identifier: MIT
#include "command_line.h"

// Picks the start-up file names out of the argument list; capture options have to be taken out
// first, or one would pass for the settings file.
std::string FileNameFromArguments(const std::vector<std::string>& args) {
    return args.size() > 1 ? args[1] : std::string();
}

std::string TakeCaptureOption(std::vector<std::string>& args) {
    std::string file;
    for (size_t i = 1; i < args.size();) {
        if (args[i] == "--capture" && i + 1 < args.size()) {
            file = args[i + 1];
            // The index stays, since the next argument has moved into this place.
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i + 2));
        } else if (args[i].rfind("--capture=", 0) == 0) {
            file = args[i].substr(10);
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    return file;
}
