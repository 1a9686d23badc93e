// SPDX-License-Identifier: MIT
// A line that comes back: the real view against pseudo-terminals mapped through links in a
// ports directory of the test's own, and against the scripted network server. The test only
// plays the device (and the user's mapping); the view finds out and reopens by itself.
#include <QApplication>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "dcb_bytes.h"
#include "dialog_services.h"
#include "event_pump.h"
#include "line_readback.h"
#include "pty_pair.h"
#include "rfc2217_server.h"
#include "terminal_view.h"

using namespace std::chrono_literals;
using testing_support::paneText;
using testing_support::PtyPair;
using testing_support::pumpFor;
using testing_support::pumpUntil;

namespace {

void typeChar(CTerminalView& view, char c) {
    const QString text(QChar::fromLatin1(c));
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A + (c - 'a'), Qt::NoModifier, text);
    QApplication::sendEvent(&view, &press);
}

// Threads of ttyline's own (its engines and a network port's thread are named ttyline-...).
int libraryThreads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name.rfind("ttyline", 0) == 0;
    }
    return n;
}

class ReconnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ports.isValid());
        qputenv("TTYLINE_DEVICE_DIR", ports.path().toLocal8Bit());
        view = std::make_unique<CTerminalView>();
        view->resize(640, 400);
        view->show();
        QObject::connect(view.get(), &CTerminalView::LineStateChanged, [this] { ++changes; });
        SetMessageBeepHook([this](uint32_t) { ++beeps; });
        g_commErrors.store(0);
    }
    void TearDown() override {
        view->GoOffLine(true);
        view.reset();
        SetMessageBeepHook({});
        qunsetenv("TTYLINE_DEVICE_DIR");
    }
    std::string entry(int port) const {
        return ports.path().toStdString() + "/COM" + std::to_string(port);
    }
    // The user's mapping: ttyline-ports map writes such a link.
    void link(int port, const std::string& target) {
        unlink(entry(port).c_str());
        ASSERT_EQ(symlink(target.c_str(), entry(port).c_str()), 0);
    }
    bool shows(const std::string& text) {
        return pumpUntil([&] { return paneText(*view) == text; }, 10s);
    }

    QTemporaryDir ports;
    std::unique_ptr<CTerminalView> view;
    int changes = 0;
    int beeps = 0;
};

TEST_F(ReconnectTest, ANewDeviceBehindTheLinkTakesTheLineBackWithTheSameSettings) {
    auto first = std::make_unique<PtyPair>();
    link(200, first->slavePath());
    view->m_bLocalEcho = true;
    view->GoOnLineWithSettings(200, 57600, 1, 2, 7, 0);  // XON/XOFF, even parity, 7 data bits
    ASSERT_TRUE(view->m_bOnLine);
    EXPECT_TRUE(testing_support::waitFor([] { return libraryThreads() == 2; }, 5s));
    const auto dcb = DcbBytes(view->m_portDcb);
    first->send("a");
    ASSERT_TRUE(shows("a"));

    first->closeMaster();  // unplugged
    ASSERT_TRUE(pumpUntil([&] { return view->IsLineLost(); }, 5s));
    EXPECT_FALSE(view->m_bOnLine);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(g_commErrors.load(), static_cast<uint32_t>(CE_IOE));
    EXPECT_TRUE(view->LineLostText().contains(QRegularExpression(
        QStringLiteral("^Line lost since \\d\\d:\\d\\d:\\d\\d: COM200's device is not there\\. "))))
        << view->LineLostText().toStdString();
    // The library is idle: no port open, no engine left, no thread of the wait's own.
    EXPECT_EQ(IO_WaitForCompletion(), -1);
    EXPECT_TRUE(testing_support::waitFor([] { return libraryThreads() == 0; }));

    typeChar(*view, 'x');  // refused with a beep, neither sent later nor shown
    EXPECT_EQ(beeps, 1);

    unlink(entry(200).c_str());
    auto second = std::make_unique<PtyPair>();
    // Longer than the pace of opens: a port whose link is gone leads nowhere, and a new
    // pseudo-terminal is nobody's device until the user maps it.
    pumpFor(1500ms);
    EXPECT_TRUE(view->IsLineLost());
    link(200, second->slavePath());
    ASSERT_TRUE(pumpUntil([&] { return view->m_bOnLine; }, 5s));
    EXPECT_FALSE(view->IsLineLost());
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(DcbBytes(view->m_portDcb), dcb);
    const auto line = testing_support::ReadLineSettings(second->slave());
    EXPECT_EQ(line.baudRate, 57600u);
    EXPECT_TRUE(line.xonXoff);  // (a pseudo-terminal keeps 8 data bits and no parity)

    second->send("b");
    ASSERT_TRUE(shows("ab"));
    typeChar(*view, 'y');
    const auto sent = testing_support::drainWhilePumping(*second, 2, 2s);
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "y");  // the refused x is not among them
    ASSERT_TRUE(shows("aby"));
}

TEST_F(ReconnectTest, AMissingDeviceIsOpenedWhenItAppearsUnlessTheUserTookTheLineOff) {
    const std::string device = ports.path().toStdString() + "/ttyUSB0";
    link(201, device);  // an adapter not plugged in yet
    view->GoOnLineWithSettings(201, 9600, 0, 0, 8, 0);
    EXPECT_FALSE(view->m_bOnLine);
    EXPECT_TRUE(view->IsLineLost());
    EXPECT_FALSE(view->GoOffLine(true));  // "On Line" unchecked
    EXPECT_FALSE(view->IsLineLost());

    PtyPair pty;
    ASSERT_EQ(symlink(pty.slavePath().c_str(), device.c_str()), 0);  // plugged in
    pumpFor(1500ms);
    EXPECT_FALSE(view->m_bOnLine);

    unlink(device.c_str());
    view->GoOnLineWithSettings(201, 9600, 0, 0, 8, 0);
    ASSERT_TRUE(view->IsLineLost());
    ASSERT_EQ(symlink(pty.slavePath().c_str(), device.c_str()), 0);
    ASSERT_TRUE(pumpUntil([&] { return view->m_bOnLine; }, 5s));
    pty.send("z");
    EXPECT_TRUE(shows("z"));
}

TEST_F(ReconnectTest, AStableNameWhoseFoldersAreNotThereYetIsFollowedAsTheyAppear) {
    // As udev makes them when the first adapter is plugged in: the folders, then the name.
    const std::string root = ports.path().toStdString() + "/dev";
    const std::string stable = root + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
    link(206, stable);
    view->GoOnLineWithSettings(206, 9600, 0, 0, 8, 0);
    ASSERT_TRUE(view->IsLineLost());
    PtyPair pty;
    for (const std::string& folder : {root, root + "/serial", root + "/serial/by-id"}) {
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        pumpFor(50ms);
    }
    EXPECT_FALSE(view->m_bOnLine);
    ASSERT_EQ(symlink(pty.slavePath().c_str(), stable.c_str()), 0);
    ASSERT_TRUE(pumpUntil([&] { return view->m_bOnLine; }, 5s));
    pty.send("s");
    EXPECT_TRUE(shows("s"));
}

TEST_F(ReconnectTest, ADeviceBackThatRefusesTheOpenIsStillWaitedForAndSaysSo) {
    const std::string device = ports.path().toStdString() + "/ttyUSB1";
    link(207, device);
    view->GoOnLineWithSettings(207, 9600, 0, 0, 8, 0);
    ASSERT_TRUE(view->IsLineLost());
    EXPECT_FALSE(view->LineLostRefused());
    ASSERT_EQ(symlink("/dev/null", device.c_str()), 0);  // there, and no serial line
    ASSERT_TRUE(pumpUntil([&] { return view->LineLostRefused(); }, 5s));
    EXPECT_FALSE(view->m_bOnLine);
    EXPECT_NE(view->m_nOpenError, 0);
    EXPECT_TRUE(
        view->LineLostText().contains(QStringLiteral("COM207's device is there but did not open.")))
        << view->LineLostText().toStdString();

    PtyPair pty;
    unlink(device.c_str());
    ASSERT_EQ(symlink(pty.slavePath().c_str(), device.c_str()), 0);
    ASSERT_TRUE(pumpUntil([&] { return view->m_bOnLine; }, 10s));
    EXPECT_EQ(view->m_nOpenError, 0);
    pty.send("r");
    EXPECT_TRUE(shows("r"));
}

TEST_F(ReconnectTest, OnlyADeviceThatIsNotThereIsWaitedFor) {
    link(202, "/dev/null");  // there, and refuses to be a serial line
    const std::pair<int, bool> cases[] = {
        {202, false}, {250 /* leads nowhere */, false}, {203 /* dangling */, true}};
    link(203, ports.path().toStdString() + "/gone");
    for (const auto& [port, waits] : cases) {
        view->GoOnLineWithSettings(port, 9600, 0, 0, 8, 0);
        EXPECT_FALSE(view->m_bOnLine) << port;
        EXPECT_EQ(view->IsLineLost(), waits) << port;
    }
}

TEST_F(ReconnectTest, WhileTheDeviceIsGoneTheProcessCostsNoMoreThanAnIdleLine) {
    PtyPair pty;
    pty.mapAsPort(204);
    view->GoOnLineWithSettings(204, 115200, 0, 0, 8, 0);
    ASSERT_TRUE(view->m_bOnLine);
    auto share = [] {
        const double cpu = testing_support::processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        pumpFor(1000ms);
        return (testing_support::processCpuSeconds() - cpu) /
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double idle = share();
    pty.closeMaster();
    ASSERT_TRUE(pumpUntil([&] { return view->IsLineLost(); }, 5s));
    const double gone = share();
    EXPECT_LT(gone, idle + 0.05) << gone << " of a core against " << idle;
    EXPECT_TRUE(view->IsLineLost());  // a pseudo-terminal does not come back at its old path
    EXPECT_TRUE(view->LineLostText().contains(
        QStringLiteral("Kestrel reopens COM204 by itself as soon as COM204 is mapped to a device "
                       "again (a pseudo-terminal does not come back at its old name)")))
        << view->LineLostText().toStdString();

    // Taking the line off ends the wait and latches nothing.
    g_commErrors.store(0);
    EXPECT_FALSE(view->GoOffLine(true));
    EXPECT_FALSE(view->IsLineLost());
    pumpFor(250ms);
    EXPECT_EQ(g_commErrors.load(), 0u);
}

TEST_F(ReconnectTest, ANetworkPortReconnectsWhenItsServerAcceptsAgainAndAsksAtItsPace) {
    testing_support::ScriptedRfc2217Server server;
    qputenv("TTYLINE_COM205", QByteArray::fromStdString(server.url()));
    view->GoOnLineWithSettings(205, 38400, 0, 0, 8, 0);
    ASSERT_TRUE(view->m_bOnLine);
    server.sendData({'n'});
    ASSERT_TRUE(shows("n"));

    // Its device gone, the server takes each connection and ends it at once.
    testing_support::ScriptedRfc2217Server::Script closing;
    closing.closeAtOnce = true;
    server.setScript(closing);
    server.drop();
    ASSERT_TRUE(pumpUntil([&] { return view->IsLineLost(); }, 5s));
    const size_t before = server.connections();
    const auto start = std::chrono::steady_clock::now();
    pumpFor(3000ms);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t asked = server.connections() - before;
    EXPECT_TRUE(view->IsLineLost());
    EXPECT_GE(asked, 1u);
    // A look and the open it allows, once a second at most.
    EXPECT_LE(static_cast<double>(asked), 2 * (seconds + 1)) << asked << " in " << seconds << " s";

    server.setScript({});  // retried at 1, 2, 4, then every 8 seconds
    ASSERT_TRUE(pumpUntil([&] { return view->m_bOnLine; }, 15s));
    EXPECT_FALSE(view->IsLineLost());
    server.sendData({'m'});
    ASSERT_TRUE(shows("nm"));
    view->SendByte('k');
    EXPECT_TRUE(
        server.waitUntil([](auto& s) { return s.receivedData() == std::vector<uint8_t>{'k'}; }));
    qunsetenv("TTYLINE_COM205");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
