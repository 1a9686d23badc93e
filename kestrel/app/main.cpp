// SPDX-License-Identifier: MIT
// Kestrel: a serial-line terminal that shows exactly which bytes travel over the line.
#include <QApplication>

#include <cstdio>
#include <cstring>

#include "terminal_app.h"

namespace {

void PrintUsage(FILE* out) {
    std::fputs(
        "Usage: kestrel [--capture FILE] [SETTINGS-FILE]\n"
        "\n"
        "A serial-line terminal: every received byte shown as a character, a code, or both,\n"
        "in binary, octal, decimal or hexadecimal.\n"
        "\n"
        "SETTINGS-FILE    a .kses file of display and line settings to start with; without\n"
        "                 one, Kestrel opens COM1 at 9600 baud, 8 data bits, no parity, one\n"
        "                 stop bit.\n"
        "  --capture FILE capture the line into FILE from the start: the bytes received,\n"
        "                 exactly as they came; a name ending in .log gets a log with time\n"
        "                 stamps of the bytes received and sent and of the line errors\n"
        "  --help         show this text\n"
        "  --version      show the version\n"
        "\n"
        "Ports are named COM1 to COM255: TTYLINE_COMn=/dev/... maps one, and 'ttyline-ports'\n"
        "lists which COMn stands for which device.\n",
        out);
}

}  // namespace

int main(int argc, char** argv) {
    // The icon's resources live in a static library that nothing else references: named here,
    // the linker keeps them in the program, for the window, the About box and the task bar.
    Q_INIT_RESOURCE(kestrel_icons);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintUsage(stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Kestrel %s\n", KESTREL_VERSION);
            return 0;
        }
        if ((std::strcmp(argv[i], "--capture") == 0 && (i + 1 == argc || !*argv[i + 1])) ||
            std::strcmp(argv[i], "--capture=") == 0) {
            std::fputs("kestrel: --capture needs the name of a file\n\n", stderr);
            PrintUsage(stderr);
            return 2;
        }
        if (std::strcmp(argv[i], "--capture") == 0)
            ++i;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrel"));
    QApplication::setApplicationVersion(QStringLiteral(KESTREL_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("kestrel"));
    CTerminalApp theApp;
    theApp.InitInstance();
    return 0;
}
