#include "command_line.h"

std::string JoinCommandLine(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args) {
        if (!line.empty()) line += ' ';
        if (arg.find(' ') != std::string::npos)
            line += '"' + arg + '"';
        else
            line += arg;
    }
    return line;
}

std::string FileNameFromCommandLine(const std::string& strCommandLine) {
    std::string name;
    bool inQuotes = false;
    bool started = false;
    for (char c : strCommandLine) {
        if (c == '"') {
            inQuotes = !inQuotes;
        } else if (c == ' ' && !inQuotes) {
            if (started) break;
            started = true;
        } else if (started) {
            name += c;
        }
    }
    return name;
}
