// SPDX-License-Identifier: MIT
#include "reconnect.h"

#include <QSocketNotifier>

#include <netdb.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "dialog_services.h"
#include "line_errors.h"
#include "line_writer.h"
#include "terminal_view.h"

using namespace std::chrono_literals;

namespace {

std::atomic<HWND> g_lossWindow{0};
std::atomic<bool> g_lossReported{true};

constexpr uint32_t kQueueSize = 10000;
constexpr auto kOpenPace = 1s;
constexpr auto kRetryLimit = 8s;
constexpr auto kBeepPace = 150ms;
constexpr auto kConnectLimit = 1s;
constexpr int kMaxLinks = 16;
constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The sources in the order the resolver asks them: a weaker one never stands in for a lost
// mapping of a stronger one.
int Rank(ttyline::PortSource source) {
    switch (source) {
        case ttyline::PortSource::Environment:
            return 3;
        case ttyline::PortSource::Directory:
            return 2;
        case ttyline::PortSource::BuiltIn:
            return 1;
        case ttyline::PortSource::None:
            break;
    }
    return 0;
}

std::string DirName(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder itself, or the nearest one above it that exists: a folder that is not there yet
// (/dev/serial/by-id before the first adapter) shows up as a change in its parent.
std::string NearestFolder(std::string dir) {
    while (!IsDirectory(dir) && dir != "/" && dir != ".")
        dir = DirName(dir);
    return dir;
}

// Where a change to `path` shows: the nearest folder that exists, and the name in it that leads
// to the path (the path's own name, or the first missing folder's).
struct WatchPoint {
    std::string folder, name;
};

WatchPoint PointFor(const std::string& path) {
    WatchPoint point{NearestFolder(DirName(path)), {}};
    const std::string prefix = point.folder == "/" ? "/" : point.folder + "/";
    const std::string rest =
        path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
    point.name = rest.substr(0, rest.find('/'));
    return point;
}

// Each link of the name followed by hand, since its target may be missing: the paths passed
// through and the last one reached.
struct Chain {
    std::vector<std::string> hops;
    std::string device;
};

Chain FollowLinks(std::string path) {
    Chain chain;
    for (int hop = 0; hop < kMaxLinks && !path.empty(); ++hop) {
        chain.hops.push_back(path);
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        std::string target(4096, '\0');
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size())
            break;
        target.resize(static_cast<size_t>(n));
        path = target[0] == '/' ? target : DirName(path) + "/" + target;
    }
    chain.device = path;
    return chain;
}

// The folder of pseudo-terminal slaves: what appears there is always a new terminal of some
// program, never the port's device coming back, and it changes whenever any program opens one.
bool IsPseudoTerminalFolder(const std::string& folder) {
    struct statfs fs {};
    return statfs(folder.c_str(), &fs) == 0 && fs.f_type == DEVPTS_SUPER_MAGIC;
}

// Pseudo-terminal slaves (Unix 98 majors 136 to 143).
bool IsPseudoTerminal(const struct stat& st) {
    return major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

// A server that takes a connection: one non-blocking attempt at each address, each bounded,
// looking at `stop` between short polls.
bool Accepts(const std::string& host, const std::string& service, const std::atomic<bool>& stop) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0)
        return false;
    bool accepted = false;
    for (const addrinfo* ai = list; ai != nullptr && !accepted && !stop.load(); ai = ai->ai_next) {
        const int fd =
            socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0)
            continue;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            accepted = true;
        } else if (errno == EINPROGRESS) {
            const auto end = CLineWatch::Clock::now() + kConnectLimit;
            while (!stop.load() && CLineWatch::Clock::now() < end) {
                pollfd p{fd, POLLOUT, 0};
                const int rc = poll(&p, 1, 100);
                if (rc < 0 && errno != EINTR)
                    break;
                if (rc <= 0)
                    continue;
                int err = 0;
                socklen_t len = sizeof err;
                accepted = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
                break;
            }
        }
        close(fd);
    }
    freeaddrinfo(list);
    return accepted;
}

}  // namespace

void ArmLineLossReport(HWND hWnd) {
    g_lossWindow.store(hWnd);
    g_lossReported.store(false);
}

void ReportLineLoss() {
    if (!g_lossReported.exchange(true))
        PostToWindow(g_lossWindow.load(), WM_SERIAL_LOST, 0, 0);
}

// The network port's prober: asks the server once a second at most whether it accepts, and
// after it has said yes, rests until the view's open has failed (or the wait ends).
struct CLineWatch::Probe {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> stop{false};
    bool go = true;
    Clock::time_point notBefore{};
    std::thread thread;

    void Run(HWND hWnd, uintptr_t wait, const std::string& host, const std::string& service) {
        std::unique_lock lock(mutex);
        for (;;) {
            while (!stop.load() && !(go && Clock::now() >= notBefore)) {
                if (go)
                    changed.wait_until(lock, notBefore);
                else
                    changed.wait(lock);
            }
            if (stop.load())
                return;
            notBefore = Clock::now() + kOpenPace;
            lock.unlock();
            const bool accepted = Accepts(host, service, stop);
            lock.lock();
            if (accepted && !stop.load()) {
                go = false;
                PostToWindow(hWnd, WM_SERIAL_RETURN, wait, 0);
            }
        }
    }
};

CLineWatch::CLineWatch(HWND hWnd, QObject* parent) : QObject(parent), m_hWnd(hWnd) {
    m_paceTimer.setSingleShot(true);
    connect(&m_paceTimer, &QTimer::timeout, this, &CLineWatch::Evaluate);
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] {
        m_failedSinceChange = false;
        Evaluate();
    });
}

CLineWatch::~CLineWatch() {
    Stop();
}

bool CLineWatch::DeviceMissing(uint8_t port, int err) {
    const ttyline::PortMapping mapping = ttyline::ResolvePort(port);
    if (mapping.source == ttyline::PortSource::None)
        return false;
    // A server that answered and refused the settings, or no URL of a port at all.
    if (ttyline::IsNetworkPort(mapping.path))
        return err != EINVAL && err != ENOENT;
    struct stat st {};
    return stat(mapping.path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode);
}

void CLineWatch::Start(uint8_t port) {
    Stop();
    m_waiting = true;
    m_port = port;
    m_since = QDateTime::currentDateTime();
    const ttyline::PortMapping mapping = ttyline::ResolvePort(port);
    m_rank = Rank(mapping.source);
    m_lostDevice = FollowLinks(mapping.path).device;
    m_lostEntry = {};
    struct stat st {};
    if (mapping.source == ttyline::PortSource::Directory && lstat(mapping.path.c_str(), &st) == 0)
        m_lostEntry = {st.st_ino, int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
    m_failedSinceChange = false;
    m_retryDelay = kOpenPace;
    // The open that failed, or the one that gave the line just lost, counts for the pace.
    m_nextOpen = std::max(m_nextOpen, Clock::now() + kOpenPace);
    m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify >= 0) {
        m_notifier = new QSocketNotifier(m_inotify, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &CLineWatch::OnNotify);
    }
    // The first look from the event loop: the caller finishes its own steps first.
    m_paceTimer.start(0);
}

bool CLineWatch::AwaitsNewMapping() const {
    return m_waiting && IsPseudoTerminalFolder(DirName(m_lostDevice));
}

void CLineWatch::Stop() {
    m_waiting = false;
    ++m_wait;
    m_paceTimer.stop();
    m_retryTimer.stop();
    StopProbe();
    delete m_notifier;
    m_notifier = nullptr;
    if (m_inotify >= 0)
        close(m_inotify);  // its watches go with it
    m_inotify = -1;
    m_watches.clear();
    m_interest.clear();
}

void CLineWatch::OnNotify() {
    // Only a change of a name the port leads through counts: a folder such as /dev/pts changes
    // whenever any program opens a terminal.
    bool relevant = false;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(m_inotify, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))
                relevant = true;
            else if (event->len > 0 && m_interest.count({event->wd, std::string(event->name)}))
                relevant = true;
        }
    }
    if (!relevant)
        return;
    m_failedSinceChange = false;
    Evaluate();
}

void CLineWatch::Evaluate() {
    if (!m_waiting)
        return;
    const ttyline::PortMapping mapping = ttyline::ResolvePort(m_port);
    // Watched before the look, so that a change between the two is not missed.
    Rearm(mapping);
    if (ttyline::IsNetworkPort(mapping.path) && Rank(mapping.source) >= m_rank) {
        StartProbe(mapping.path);
        return;
    }
    StopProbe();
    if (Returned(mapping))
        ScheduleBack();
    // Without inotify (no descriptor left), one look a second.
    if (m_inotify < 0 && !m_paceTimer.isActive() && !m_retryTimer.isActive())
        m_retryTimer.start(kOpenPace);
}

void CLineWatch::Rearm(const ttyline::PortMapping& mapping) {
    if (m_inotify < 0)
        return;
    // The ports directory's entry (a link may appear there), and every step of the name.
    std::vector<WatchPoint> points;
    const std::string ports = ttyline::PortDirectory();
    if (!ports.empty())
        points.push_back(PointFor(ports + "/COM" + std::to_string(m_port)));
    if (mapping.source != ttyline::PortSource::None && !ttyline::IsNetworkPort(mapping.path)) {
        for (const std::string& hop : FollowLinks(mapping.path).hops)
            points.push_back(PointFor(hop));
    }
    std::set<int> wanted;
    m_interest.clear();
    for (const WatchPoint& point : points) {
        if (IsPseudoTerminalFolder(point.folder))
            continue;
        const int wd = inotify_add_watch(m_inotify, point.folder.c_str(), kWatchMask);
        if (wd < 0)
            continue;
        wanted.insert(wd);
        m_interest.insert({wd, point.name});
    }
    for (const int wd : m_watches)
        if (wanted.count(wd) == 0)
            inotify_rm_watch(m_inotify, wd);
    m_watches = std::move(wanted);
}

bool CLineWatch::Returned(const ttyline::PortMapping& mapping) const {
    if (mapping.source == ttyline::PortSource::None || Rank(mapping.source) < m_rank)
        return false;
    struct stat st {};
    if (stat(mapping.path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    if (!IsPseudoTerminal(st))
        return true;
    // A pseudo-terminal's number is given to the next program that asks for one: the same
    // path is another program's terminal, and only a mapping made anew leads to a device again.
    if (FollowLinks(mapping.path).device != m_lostDevice)
        return true;
    struct stat entry {};
    if (mapping.source != ttyline::PortSource::Directory ||
        lstat(mapping.path.c_str(), &entry) != 0)
        return false;
    const EntryId now{entry.st_ino,
                      int64_t(entry.st_ctim.tv_sec) * 1000000000 + entry.st_ctim.tv_nsec};
    return !(now == m_lostEntry);
}

void CLineWatch::ScheduleBack() {
    if (m_failedSinceChange)
        return;  // the next change where the port leads says when
    const auto now = Clock::now();
    if (now < m_nextOpen) {
        m_paceTimer.start(std::chrono::ceil<std::chrono::milliseconds>(m_nextOpen - now));
        return;
    }
    emit DeviceBack();
}

void CLineWatch::Attempted(bool ok, Clock::duration took) {
    const auto now = Clock::now();
    // An open that keeps the window waiting (a server slow to answer) is tried seldom.
    m_nextOpen = now + std::max<Clock::duration>(kOpenPace, 10 * took);
    if (ok) {
        m_retryDelay = kOpenPace;
        return;
    }
    m_failedSinceChange = true;
    const Clock::duration delay = std::max<Clock::duration>(m_retryDelay, m_nextOpen - now);
    m_retryDelay = std::min<Clock::duration>(2 * m_retryDelay, kRetryLimit);
    if (m_probe) {
        std::lock_guard lock(m_probe->mutex);
        m_probe->go = true;
        m_probe->notBefore = now + delay;
        m_probe->changed.notify_all();
    } else {
        m_retryTimer.start(std::chrono::ceil<std::chrono::milliseconds>(delay));
    }
}

void CLineWatch::OnReturn(uintptr_t wait) {
    if (m_waiting && wait == m_wait && m_probe)
        emit DeviceBack();
}

void CLineWatch::StartProbe(const std::string& url) {
    if (m_probe && m_probeUrl == url)
        return;
    StopProbe();
    std::string host, service;
    if (!ttyline::ParseNetworkPort(url, &host, &service))
        return;
    m_probe = std::make_unique<Probe>();
    m_probeUrl = url;
    m_probe->notBefore = m_nextOpen;
    Probe* probe = m_probe.get();
    probe->thread = std::thread([probe, hWnd = m_hWnd, wait = m_wait, host, service] {
        probe->Run(hWnd, wait, host, service);
    });
}

void CLineWatch::StopProbe() {
    if (!m_probe)
        return;
    {
        std::lock_guard lock(m_probe->mutex);
        m_probe->stop.store(true);
    }
    m_probe->changed.notify_all();
    if (m_probe->thread.joinable())
        m_probe->thread.join();
    m_probe.reset();
    m_probeUrl.clear();
}

void CLineWatch::RefuseByte() {
    const auto now = Clock::now();
    if (now - m_lastBeep < kBeepPace)
        return;
    m_lastBeep = now;
    MessageBeep(MB_ICONASTERISK);
}

// The view's side: losing the line, reopening it, and what the window shows of it.

void CTerminalView::AfterOpen(int err) {
    if (m_bOnLine) {
        ArmLineLossReport(m_hWnd);
        EndLineWait();
        return;
    }
    if (CLineWatch::DeviceMissing(m_nPortNumber, err)) {
        m_lineWatch->Start(m_nPortNumber);
        emit LineStateChanged();
    }
}

void CTerminalView::EndLineWait() {
    if (!m_lineWatch->Waiting())
        return;
    m_lineWatch->Stop();
    emit LineStateChanged();
}

bool CTerminalView::LineLostRefused() const {
    if (!IsLineLost())
        return false;
    switch (m_nOpenError) {
        case EACCES:
        case EPERM:
        case EBUSY:
        case ENOTTY:
        case EINVAL:
        case EIO:
            return true;
        default:
            return false;
    }
}

bool CTerminalView::IsLineLost() const {
    return m_lineWatch->Waiting();
}

QString CTerminalView::LineLostText() const {
    if (!IsLineLost())
        return {};
    const QDateTime since = m_lineWatch->Since();
    const QString when = since.toString(since.date() == QDate::currentDate()
                                            ? QStringLiteral("HH:mm:ss")
                                            : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const QString port = QStringLiteral("COM%1").arg(m_lineWatch->Port());
    const QString back = m_lineWatch->AwaitsNewMapping()
                             ? QStringLiteral(
                                   "as soon as %1 is mapped to a device again (a "
                                   "pseudo-terminal does not come back at its old name)")
                                   .arg(port)
                             : QStringLiteral("as soon as it is back");
    const QString state = LineLostRefused() ? QStringLiteral("is there but did not open")
                                            : QStringLiteral("is not there");
    return QStringLiteral(
               "Line lost since %1: %2's device %4. Kestrel reopens %2 by itself %3; "
               "uncheck \"On Line\" to stop waiting.")
        .arg(when, port, back, state);
}

void CTerminalView::OnSerialLost() {
    if (!m_bOnLine)
        return;
    // A late report of a line that has been reopened since says nothing of this one.
    uint32_t errors = 0;
    COMSTAT stat{};
    if (IO_ClearCommError(&errors, &stat) != 0) {
        if (errors != 0)
            g_commErrors.exchange(errors);
        ArmLineLossReport(m_hWnd);
        return;
    }
    g_lineExpected.store(false);
    // The engines end; bytes that came before the loss wait in the queue and are still shown.
    // The bytes still waiting to be sent are lost with the device.
    m_writer->Hold();
    m_bOnLine = IO_Offline(1) == 0;
    m_writer->Release(m_bOnLine, NotSent::Gone);
    m_lineWatch->Start(m_nPortNumber);
    emit LineStateChanged();
}

void CTerminalView::ReopenLine() {
    if (m_bOnLine || !IsLineLost())
        return;
    // The old chain's last messages: their bytes were received and are shown; the chain ends
    // with them, and the new one starts with exactly one message.
    // (Handled while off line, a message asks for no read.)
    for (const WindowMessage& msg : PendingMessages(m_hWnd))
        if (msg.message == WM_SERIAL_RECEIVE)
            OnSerialReceive(msg.wParam, msg.lParam);
    PurgeMessages(m_hWnd, WM_SERIAL_RECEIVE);
    PurgeMessages(m_hWnd, WM_SERIAL_LOST);
    const auto start = CLineWatch::Clock::now();
    m_bOnLine = IO_OnlineDCB(m_nPortNumber, &m_portDcb, kQueueSize, kQueueSize) != 0;
    m_nOpenError = m_bOnLine ? 0 : errno;
    m_lineWatch->Attempted(m_bOnLine, CLineWatch::Clock::now() - start);
    if (!m_bOnLine) {
        // Still lost; the window says why the device that is back did not open.
        emit LineStateChanged();
        return;
    }
    g_lineExpected.store(true);
    ArmLineLossReport(m_hWnd);
    m_lineWatch->Stop();
    PostToWindow(m_hWnd, WM_SERIAL_RECEIVE, 0, 0);
    emit LineStateChanged();
}

void CTerminalView::RefuseLostByte() {
    if (IsLineLost())
        m_lineWatch->RefuseByte();
}
