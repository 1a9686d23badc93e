// SPDX-License-Identifier: MIT
// Finding the web browser: the desktop's default application for web pages (text/html), as the
// XDG files name it, and its program resolved on PATH. Reads the environment and the files anew
// at every call; no caching, since the user may change the default at any time.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The desktop entry of the browser, as far as starting it needs.
struct BrowserEntry {
    std::string strProgram;      // the command's program, an absolute path
    std::string strExec;         // the Exec value as the file has it
    std::string strDesktopFile;  // the desktop file's path (%k)
    std::string strName;         // Name (%c)
    std::string strIcon;         // Icon (%i)
};

// The browser's entry; nullopt when there is none: no default application, its desktop file
// missing, without a well-formed Exec, or its program not on PATH.
//
// The default is the first installed, usable entry for text/html in the [Default Applications]
// of the mimeapps.list files ($XDG_CONFIG_HOME, $XDG_CONFIG_DIRS, $XDG_DATA_HOME/applications,
// $XDG_DATA_DIRS/applications, each with the desktop-specific lists of $XDG_CURRENT_DESKTOP
// first); when no list names one, the first usable entry of the mimeinfo.cache files.
std::optional<BrowserEntry> FindBrowserEntry();

// The browser's program as an absolute path without arguments; empty when there is none.
std::string FindBrowserProgram();

// The arguments of a desktop file's Exec value: the escapes of desktop-file strings undone
// (\s \n \t \r \\), then split at blanks outside double quotes; within quotes a backslash
// keeps the next of " ` $ \ as it is. Field codes stay as they are. nullopt for a quote that
// does not end, or no word at all.
std::optional<std::vector<std::string>> SplitExec(const std::string& strExec);

// The whole command that opens strAddress: the Exec value's arguments with the field codes
// expanded (%u %U %f %F the address, the first of them only; %i "--icon" and the icon as two
// arguments; %c the name; %k the desktop file; %% a "%"; every other code dropped, and a word
// of nothing but dropped codes with it), the address at the end when the value names none.
// The first argument is the program as the value names it. Empty when Exec is malformed.
std::vector<std::string> ExecCommand(const BrowserEntry& entry, const std::string& strAddress);

// An executable regular file: strName itself when it holds a "/", else the first match in the
// absolute directories of PATH. Empty when there is none.
std::string ResolveOnPath(const std::string& strName);
