// SPDX-License-Identifier: MIT
// The settings file named on the command line. The program receives its arguments already
// split by the shell or the desktop launcher, so the name is the first argument after the
// program's path exactly as given: spaces, quotes and all. Later arguments are ignored.
#pragma once

#include <string>
#include <vector>

// The arguments, program path first; empty when there is no first argument or it is empty.
std::string FileNameFromArguments(const std::vector<std::string>& args);

// Takes "--capture FILE" (or "--capture=FILE") out of the arguments after the program's path,
// so that the start-up rule sees only the rest. Returns FILE, empty when there is none; the last
// one given counts.
std::string TakeCaptureOption(std::vector<std::string>& args);
