// SPDX-License-Identifier: MIT
// window-shot: draws Kestrel's main window offscreen into a PNG for the documentation, at its
// default size or at the size given, with what the real demo device sends in the pane: the
// device is started on a pseudo-terminal of its own, COM1 is mapped to it, and a few of its
// seconds are shown, with a typed line echoed back. With --file-menu the File menu is drawn open
// over the window, so that its items can be seen.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "terminal_dlg.h"
#include "terminal_view.h"

extern char** environ;

namespace {

void Pump(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        QApplication::processEvents();
        QThread::usleep(500);
    }
}

// Starts the device and reads the path it prints first. False when it does not start.
bool StartDevice(const char* pszDevice, pid_t& pid, std::string& strPath) {
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char* argv[] = {const_cast<char*>(pszDevice), nullptr};
    const int err = posix_spawn(&pid, pszDevice, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (err != 0) {
        close(fds[0]);
        return false;
    }
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n')
        strPath += ch;
    close(fds[0]);
    return !strPath.empty();
}

}  // namespace

int main(int argc, char** argv) {
    int width = 0, height = 0;
    const bool fileMenu = argc == 4 && std::string(argv[3]) == "--file-menu";
    if (argc < 3 || argc > 4 ||
        (argc == 4 && !fileMenu && std::sscanf(argv[3], "%dx%d", &width, &height) != 2)) {
        std::fprintf(
            stderr,
            "Usage: window-shot KESTREL-DEMO-DEVICE OUTPUT.png [WIDTHxHEIGHT | --file-menu]\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" KESTREL_OFFSCREEN_SCREEN);
    // The default size, whatever size the user's own window remembers.
    struct EmptyFolder {
        char path[40] = "/tmp/window-shot-config-XXXXXX";
        ~EmptyFolder() { rmdir(path); }
    } config;
    if (mkdtemp(config.path))
        setenv("XDG_CONFIG_HOME", config.path, 1);
    pid_t device = 0;
    std::string path;
    if (!StartDevice(argv[1], device, path)) {
        std::fprintf(stderr, "window-shot: %s did not start\n", argv[1]);
        return 1;
    }
    setenv("TTYLINE_COM1", path.c_str(), 1);
    QApplication app(argc, argv);
    CTerminalDlg dlg;
    dlg.m_args = {"kestrel"};
    dlg.OnInitDialog();
    if (width > 0 && height > 0)
        dlg.resize(width, height);
    dlg.show();
    // Four of the device's seconds, then a typed line that the device echoes.
    Pump(std::chrono::milliseconds(4200));
    for (const char ch : std::string("hello\r"))
        dlg.m_terminal->SendByte(static_cast<uint8_t>(ch));
    Pump(std::chrono::milliseconds(300));
    dlg.AddDigit(4, false);
    Pump(std::chrono::milliseconds(100));

    QPixmap shot = dlg.grab();
    if (fileMenu) {
        // The menu is a window of its own, which the window's picture leaves out: it is opened
        // where a click on "File" opens it and drawn where it stands over the window.
        auto* bar = dlg.findChild<QMenuBar*>();
        QMenu* menu = bar && !bar->actions().isEmpty() ? bar->actions().first()->menu() : nullptr;
        if (!menu) {
            std::fprintf(stderr, "window-shot: no File menu\n");
            return 1;
        }
        bar->setActiveAction(bar->actions().first());
        Pump(std::chrono::milliseconds(300));
        shot = dlg.grab();
        QPainter painter(&shot);
        painter.drawPixmap(dlg.mapFromGlobal(menu->pos()), menu->grab());
    }
    const bool saved = shot.save(QString::fromLocal8Bit(argv[2]));
    dlg.m_terminal->GoOffLine(true);
    kill(device, SIGTERM);
    waitpid(device, nullptr, 0);
    return saved ? 0 : 1;
}
