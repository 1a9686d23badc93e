// The settings file named on the command line. The arguments are joined back into one command
// line, as a desktop launcher or a shell would have written it, and scanned by the start-up
// rule: double quotes group, only the space separates, and the first argument after the
// program's path is the name.
#pragma once

#include <string>
#include <vector>

// The arguments, program path first, joined by single spaces; an argument that holds a space
// is put in double quotes.
std::string JoinCommandLine(const std::vector<std::string>& args);

// The scan: a double quote flips in-quotes and is never copied; an unquoted space ends the
// scan once the name has started and otherwise starts it; every other character, and a quoted
// space, is copied once started. Two spaces after the program path thus give an empty name.
std::string FileNameFromCommandLine(const std::string& strCommandLine);
