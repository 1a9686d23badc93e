// SPDX-License-Identifier: MIT
#include "end_signals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
int g_pipe[2] = {-1, -1};
struct sigaction g_previous[3];

void OnSignal(int signo) {
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signo);
    [[maybe_unused]] const ssize_t rc = write(g_pipe[1], &number, 1);
    // A second signal of the kind ends the process at once, should the exit steps hang.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(signo, &plain, nullptr);
    errno = savedErrno;
}

}  // namespace

CEndSignals::CEndSignals(std::function<void(int)> onSignal) : m_onSignal(std::move(onSignal)) {
    if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &CEndSignals::OnReadable);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &action, &g_previous[i]);
}

CEndSignals::~CEndSignals() {
    if (m_notifier == nullptr)
        return;
    for (size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &g_previous[i], nullptr);
    // A signal that came too late for the loop is not left for the next window.
    unsigned char stale[16];
    while (read(g_pipe[0], stale, sizeof stale) > 0) {
    }
}

void CEndSignals::OnReadable() {
    unsigned char number = 0;
    while (read(g_pipe[0], &number, 1) == 1)
        if (m_onSignal)
            m_onSignal(number);
}
