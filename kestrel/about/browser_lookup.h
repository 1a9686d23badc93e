// Finding the web browser: the desktop's default application for web pages (text/html), as the
// XDG files name it, and its program resolved on PATH. Reads the environment and the files anew
// at every call; no caching, since the user may change the default at any time.
#pragma once

#include <string>

// The browser's program as an absolute path without arguments; empty when there is none: no
// default application, its desktop file missing, without Exec, or its program not on PATH.
//
// The default is the first installed, usable entry for text/html in the [Default Applications]
// of the mimeapps.list files ($XDG_CONFIG_HOME, $XDG_CONFIG_DIRS, $XDG_DATA_HOME/applications,
// $XDG_DATA_DIRS/applications, each with the desktop-specific lists of $XDG_CURRENT_DESKTOP
// first); when no list names one, the first usable entry of the mimeinfo.cache files.
std::string FindBrowserProgram();

// The first word of a desktop file's Exec value, its escapes and quoting undone.
std::string ExecProgramWord(const std::string& strExec);

// An executable regular file: strName itself when it holds a "/", else the first match in the
// absolute directories of PATH. Empty when there is none.
std::string ResolveOnPath(const std::string& strName);
