// SPDX-License-Identifier: MIT
// Stands in for a web browser in the tests: writes its whole argument vector, argv[0] included,
// one argument per line, to $KESTREL_RECORD_FILE. It writes a temporary file first and renames
// it, so the test sees the record whole or not at all.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* pszFile = std::getenv("KESTREL_RECORD_FILE");
    if (!pszFile)
        return 2;
    const std::string temp = std::string(pszFile) + ".part";
    std::FILE* f = std::fopen(temp.c_str(), "w");
    if (!f)
        return 2;
    for (int i = 0; i < argc; ++i)
        std::fprintf(f, "%s\n", argv[i]);
    if (std::fclose(f) != 0)
        return 2;
    return std::rename(temp.c_str(), pszFile) == 0 ? 0 : 2;
}
