#include "command_line.h"

std::string FileNameFromArguments(const std::vector<std::string>& args) {
    return args.size() > 1 ? args[1] : std::string();
}
