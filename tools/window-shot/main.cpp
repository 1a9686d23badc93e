// window-shot: draws Kestrel's main window offscreen, with bytes in the pane, into a PNG for
// the documentation. COM1 is a pseudo-terminal of its own that plays a small device.
#include <pty.h>
#include <unistd.h>

#include <QApplication>
#include <QPixmap>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "terminal_dlg.h"
#include "terminal_view.h"

using namespace std::string_literals;

namespace {

void Pump(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        QApplication::processEvents();
        QThread::usleep(500);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: window-shot OUTPUT.png\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int master = -1, slave = -1;
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    setenv("TTYLINE_COM1", name, 1);
    QApplication app(argc, argv);
    CTerminalDlg dlg;
    dlg.m_args = {"kestrel"};
    dlg.OnInitDialog();
    dlg.show();
    Pump(std::chrono::milliseconds(200));

    const std::string bytes =
        "Kestrel demo device, firmware 2.3\r\n"
        "reading 0001: 23.41 C\r\n"
        "reading 0002: 23.44 C\r\n"
        "\x02\x10\x00\x07\x08\x1b\x7f\x80\xff\x03\r\n"
        "AT+STATUS?\r\nOK\r\n"s;
    if (write(master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::perror("write");
        return 1;
    }
    Pump(std::chrono::milliseconds(800));
    dlg.AddDigit(4, false);
    Pump(std::chrono::milliseconds(100));

    const bool saved = dlg.grab().save(QString::fromLocal8Bit(argv[1]));
    dlg.m_terminal->GoOffLine(true);
    close(slave);
    close(master);
    return saved ? 0 : 1;
}
