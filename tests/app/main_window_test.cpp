// SPDX-License-Identifier: MIT
// The real main window, headless, against a pseudo-terminal that stands in for COM1: start-up,
// the keypad, the panel, the error indicator, mnemonics, the exit, the window's size, the
// status line and the port list's entries.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QHelpEvent>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dialog_services.h"
#include "event_pump.h"
#include "line_errors.h"
#include "line_readback.h"
#include "port_list.h"
#include "pty_pair.h"
#include "status_label.h"
#include "terminal_app.h"
#include "terminal_dlg.h"
#include "terminal_view.h"
#include "window_size.h"

using namespace std::chrono_literals;
using testing_support::paneText;
using testing_support::PtyPair;
using testing_support::pumpFor;
using testing_support::pumpUntil;

namespace {

// Names of this process's threads that belong to the serial library.
int serialThreadCount() {
    int count = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name.rfind("ttyline-", 0) == 0)
                ++count;
        }
        closedir(d);
    }
    return count;
}

// A joined thread can stay listed for a moment after the join, so this waits for the list.
bool noSerialThreads() {
    return testing_support::waitFor([] { return serialThreadCount() == 0; });
}

template <class T>
T* control(QWidget& window, int id) {
    return window.findChild<T*>(QString::number(id));
}

// Chooses the entry with that item data as a user would: a selection change reported by
// `activated`.
void choose(QComboBox* list, uint32_t data) {
    const int index = list->findData(data);
    ASSERT_GE(index, 0) << "no entry " << data;
    list->setCurrentIndex(index);
    emit list->activated(index);
}

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ports.isValid());
        qputenv("TTYLINE_DEVICE_DIR", ports.path().toLocal8Bit());
        // Each test's window starts at the default size.
        QFile::remove(WindowPlacementFile());
        pty = std::make_unique<PtyPair>();
        pty->mapAsPort(1);
        g_commErrors.store(0);
        g_slowTransmission.store(0);
        SetMessageBeepHook([this](uint32_t type) { beeps.push_back(type); });
        SetMessageBoxHook([this](const QString& text, const QString&, uint32_t) {
            messages.push_back(text.toStdString());
            return IDOK;
        });
        SetFileDialogHook([this](FileDialogKind, const QString&) {
            ++fileDialogs;
            return QString();
        });
    }
    void TearDown() override {
        if (dlg) {
            dlg->m_terminal->GoOffLine(true);
            dlg.reset();
        }
        SetMessageBeepHook({});
        SetMessageBoxHook({});
        SetFileDialogHook({});
        g_slowTransmission.store(0);
        pty.reset();
    }

    void startWindow(std::vector<std::string> args = {"kestrel"}) {
        dlg = std::make_unique<CTerminalDlg>();
        dlg->m_args = std::move(args);
        dlg->OnInitDialog();
        dlg->show();
    }

    std::string received(size_t count, std::chrono::milliseconds limit = 10s) {
        const auto got = testing_support::drainWhilePumping(*pty, count, limit);
        return std::string(got.begin(), got.end());
    }

    QTemporaryDir ports;  // an empty ports directory: no user mapping leaks into a test
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<CTerminalDlg> dlg;
    std::vector<uint32_t> beeps;
    std::vector<std::string> messages;
    int fileDialogs = 0;
};

TEST_F(MainWindowTest, StartWithoutArgumentsShowsTheDefaultsOnLine) {
    startWindow();
    EXPECT_EQ(dlg->windowTitle(), "Kestrel - [Untitled.kses]");
    EXPECT_EQ(dlg->m_cboPort->currentData().toUInt(), 1u);
    EXPECT_EQ(dlg->m_cboBaudRate->currentText(), "9600");
    EXPECT_EQ(dlg->m_cboFlowControl->currentText(), "No Flow Ctrl");
    EXPECT_EQ(dlg->m_cboParity->currentText(), "No Parity");
    EXPECT_EQ(dlg->m_cboDataBits->currentText(), "8 Data Bits");
    EXPECT_EQ(dlg->m_cboStopBits->currentText(), "1 Stop Bit");
    EXPECT_EQ(dlg->m_cboDisplayMode->currentData().toUInt(), 15u);
    EXPECT_EQ(dlg->m_cboBase->currentText(), "Hexadecimal");
    EXPECT_FALSE(dlg->m_btnSend->isEnabled());
    EXPECT_FALSE(dlg->m_btnClear->isEnabled());
    EXPECT_EQ(dlg->m_staticEntry->text(), "");
    EXPECT_TRUE(dlg->m_chkOnLine->isChecked());
    EXPECT_TRUE(dlg->m_terminal->m_bOnLine);
    EXPECT_FALSE(dlg->m_btnError->isVisible());
    EXPECT_EQ(dlg->focusWidget(), dlg->m_terminal);  // the pane has the focus within the window
    EXPECT_EQ(testing_support::ReadLineSettings(pty->slave()).baudRate, 9600u);
    // The port list says where COM1 leads.
    EXPECT_TRUE(dlg->m_cboPort->toolTip().contains(QString::fromStdString(pty->slavePath())));
    EXPECT_TRUE(dlg->m_cboPort->itemData(0, Qt::ToolTipRole).toString().contains("present"));

    // What arrives shows in the pane.
    pty->send(std::string("ok\x01", 3));
    ASSERT_TRUE(pumpUntil([&] { return paneText(*dlg->m_terminal) == "ok{01}"; }))
        << paneText(*dlg->m_terminal);
}

// The window grows: the pane takes the room, the status line and the controls under the pane go
// down with it (the page buttons and Close also right), the panel keeps its size and place. The
// template's size is the default and the smallest.
TEST_F(MainWindowTest, AResizedWindowGrowsThePaneAndKeepsThePanel) {
    startWindow();
    pumpFor(20ms);
    const QSize start = dlg->size();
    EXPECT_EQ(dlg->minimumSize(), start);
    EXPECT_TRUE(dlg->windowFlags() & Qt::WindowMaximizeButtonHint);
    auto* status = dlg->findChild<CStatusLabel*>("statusLine");
    ASSERT_TRUE(status);
    std::vector<std::pair<QWidget*, QRect>> before;
    for (QWidget* w : dlg->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        before.emplace_back(w, w->geometry());
    const int columns = dlg->m_terminal->Columns();
    const QRect paneBefore = dlg->m_terminal->geometry();
    const QSize grow(300, 200);

    dlg->resize(start + grow);
    pumpFor(20ms);
    ASSERT_EQ(dlg->size(), start + grow);
    for (const auto& [w, was] : before) {
        const QString id = w->objectName();
        QRect expected = was;
        if (w == dlg->m_terminal) {
            expected.setSize(was.size() + grow);
        } else if (w == status) {
            expected = was.translated(0, grow.height());
            expected.setWidth(was.width() + grow.width());
        } else if (id == "1" || id == "2" || id == "3" || id == "4") {
            expected = was.translated(grow.width(), grow.height());
        } else if (id == "1031" || id == "1034") {
            expected = was.translated(0, grow.height());
        } else if (qobject_cast<QMenuBar*>(w) ||
                   (id.isEmpty() && was.top() <= 30 && was.height() <= 2)) {
            expected.setWidth(was.width() + grow.width());  // the menu bar and the line under it
        }
        EXPECT_EQ(w->geometry(), expected)
            << w->metaObject()->className() << " " << id.toStdString();
    }
    EXPECT_GT(dlg->m_terminal->Columns(), columns);  // the text wraps at the new width

    dlg->resize(start - QSize(100, 100));
    pumpFor(20ms);
    EXPECT_EQ(dlg->size(), start);
    dlg->showMaximized();
    ASSERT_TRUE(pumpUntil([&] { return dlg->isMaximized() && dlg->width() > start.width(); }));
    // Maximised, the pane reaches as near the window's edges as at the default size.
    const QRect pane = dlg->m_terminal->geometry();
    EXPECT_EQ(dlg->width() - pane.right(), start.width() - paneBefore.right());
    EXPECT_EQ(dlg->height() - pane.bottom(), start.height() - paneBefore.bottom());
}

// The size the user gave the window comes back at the next start, from the user's configuration
// folder; settings files know nothing of it.
TEST_F(MainWindowTest, TheWindowStartsAtTheSizeItWasLeftAt) {
    QSize left;
    {
        CTerminalApp app;
        app.m_onWindowReady = [&](CTerminalDlg& window) {
            window.resize(window.size() + QSize(240, 130));
            left = window.size();
            control<QPushButton>(window, 1)->click();
        };
        app.InitInstance();
    }
    ASSERT_TRUE(QFile::exists(WindowPlacementFile()));
    QSize started;
    CTerminalApp app;
    app.m_onWindowReady = [&](CTerminalDlg& window) {
        started = window.size();
        control<QPushButton>(window, 1)->click();
    };
    app.InitInstance();
    EXPECT_EQ(started, left);
}

// Under the pane: the port, where it leads, the line settings, the state and the counts.
TEST_F(MainWindowTest, StatusLineNamesPortDeviceLineStateAndCounts) {
    startWindow();
    auto* status = dlg->findChild<CStatusLabel*>("statusLine");
    ASSERT_TRUE(status);
    const QString dot = QStringLiteral(" \u00b7 ");
    const QString pty1 = QString::fromStdString(pty->slavePath());
    EXPECT_EQ(status->Text(), "COM1" + dot + pty1 + dot + "9600 8N1, no flow control" + dot +
                                  "on line" + dot + "0 bytes received, 0 sent");
    pty->send("hello");
    QTest::keyClicks(dlg->m_terminal, "ab");
    EXPECT_EQ(received(2), "ab");
    EXPECT_TRUE(pumpUntil([&] { return status->Text().endsWith("5 bytes received, 2 sent"); }))
        << status->Text().toStdString();

    dlg->m_chkOnLine->click();
    EXPECT_TRUE(status->Text().contains(dot + "off line" + dot)) << status->Text().toStdString();

    // A port whose device is missing is waited for, with the reason; one that refuses the open
    // says so.
    ASSERT_EQ(symlink("/nonexistent/ttyUSB9", (ports.path() + "/COM34").toLocal8Bit().data()), 0);
    choose(dlg->m_cboPort, 34);
    EXPECT_EQ(
        status->Text().toStdString(),
        ("COM34" + dot + "/nonexistent/ttyUSB9" + dot + "9600 8N1, no flow control" + dot +
         "lost: there is no device " + ports.path() + "/COM34" + dot + "0 bytes received, 0 sent")
            .toStdString());
    ASSERT_EQ(symlink("/dev/null", (ports.path() + "/COM35").toLocal8Bit().data()), 0);
    choose(dlg->m_cboPort, 35);
    EXPECT_TRUE(status->Text().startsWith("COM35" + dot + "/dev/null" + dot +
                                          "9600 8N1, no flow control" + dot + "refused: "))
        << status->Text().toStdString();
}

// While the line is open the receive chain's messages, an empty read's too, bring the status
// line up to date: the window does not wake for it on a timer of its own. A sent byte has no
// message of its own, so the sent count shows through the empty reads that follow it.
TEST_F(MainWindowTest, StatusLineFollowsTheCountsOnTheReceiveChainsMessages) {
    startWindow();
    auto* status = dlg->findChild<CStatusLabel*>("statusLine");
    ASSERT_TRUE(status);
    QObject::disconnect(&dlg->m_statusTimer, nullptr, nullptr, nullptr);
    pty->send("hello");
    EXPECT_TRUE(pumpUntil([&] { return status->Text().endsWith("5 bytes received, 0 sent"); }))
        << status->Text().toStdString();
    QTest::keyClicks(dlg->m_terminal, "ab");
    EXPECT_EQ(received(2), "ab");
    EXPECT_TRUE(pumpUntil([&] { return status->Text().endsWith("5 bytes received, 2 sent"); }))
        << status->Text().toStdString();
}

// A port whose device is there says what it leads to; the others show the port alone. Entries
// keep their order and item data, and an adapter plugged in meanwhile shows when the list opens.
TEST_F(MainWindowTest, PortListMarksThePortsWithADevice) {
    PtyPair adapter;
    const QString dir = ports.path();
    ASSERT_EQ(symlink(adapter.slavePath().c_str(), (dir + "/COM40").toLocal8Bit().data()), 0);
    ASSERT_EQ(symlink("/nonexistent/ttyUSB7", (dir + "/COM41").toLocal8Bit().data()), 0);
    startWindow();
    QComboBox* list = dlg->m_cboPort;
    ASSERT_EQ(list->count(), 255);
    for (int i = 0; i < list->count(); ++i) {
        ASSERT_EQ(list->itemData(i).toUInt(), static_cast<unsigned>(i + 1));
        ASSERT_TRUE(list->itemText(i).startsWith(QStringLiteral("COM%1:").arg(i + 1)));
    }
    const std::string pts = adapter.slavePath().substr(5);  // "pts/N"
    EXPECT_EQ(list->itemText(0).toStdString(), "COM1: " + pty->slavePath().substr(5));
    EXPECT_EQ(list->itemText(39).toStdString(), "COM40: " + pts);
    EXPECT_EQ(list->itemText(40), "COM41:");
    EXPECT_EQ(list->itemText(41), "COM42:");
    EXPECT_EQ(list->currentData().toUInt(), 1u);

    ASSERT_EQ(symlink(adapter.slavePath().c_str(), (dir + "/COM42").toLocal8Bit().data()), 0);
    list->showPopup();
    EXPECT_EQ(list->itemText(41).toStdString(), "COM42: " + pts);
    list->hidePopup();
    choose(list, 42);
    EXPECT_TRUE(dlg->m_terminal->m_bOnLine);
    EXPECT_EQ(dlg->m_terminal->m_nPortNumber, 42);
}

// Started with the default port and no device there, while exactly one other port has one: the
// status line says which, and the window stays with COM1.
TEST_F(MainWindowTest, StatusLineTellsOfTheOnlyOtherPortWithADevice) {
    PtyPair adapter, second;
    qunsetenv("TTYLINE_COM1");  // COM1 is then the directory's, and missing
    const QString dir = ports.path();
    for (int port = 1; port <= 255; ++port) {
        const std::string target =
            port == 40 ? adapter.slavePath() : "/nonexistent/dev" + std::to_string(port);
        ASSERT_EQ(symlink(target.c_str(),
                          (dir + QStringLiteral("/COM%1").arg(port)).toLocal8Bit().data()),
                  0);
    }
    startWindow();
    auto* status = dlg->findChild<CStatusLabel*>("statusLine");
    const QString hint = QString::fromStdString(" \u00b7 COM40 has a device (" +
                                                adapter.slavePath().substr(5) + ")");
    EXPECT_TRUE(status->Text().endsWith(hint)) << status->Text().toStdString();
    EXPECT_EQ(dlg->m_terminal->m_nPortNumber, 1);
    EXPECT_FALSE(dlg->m_terminal->m_bOnLine);
    choose(dlg->m_cboPort, 40);
    EXPECT_TRUE(dlg->m_terminal->m_bOnLine);
    EXPECT_FALSE(status->Text().contains("has a device"));

    // With two ports that have a device there is nothing to tell.
    dlg->m_terminal->GoOffLine(true);
    dlg.reset();
    QFile::remove(dir + "/COM41");
    ASSERT_EQ(symlink(second.slavePath().c_str(), (dir + "/COM41").toLocal8Bit().data()), 0);
    startWindow();
    status = dlg->findChild<CStatusLabel*>("statusLine");
    EXPECT_FALSE(dlg->m_terminal->m_bOnLine);
    EXPECT_FALSE(status->Text().contains("has a device")) << status->Text().toStdString();
}

TEST_F(MainWindowTest, UnreadableNamedFileKeepsItsNameAndStartsWithTheDefaults) {
    startWindow({"kestrel", "/nonexistent/dir/bench.kses"});
    EXPECT_EQ(dlg->windowTitle(), "Kestrel - [/nonexistent/dir/bench.kses]");
    EXPECT_TRUE(dlg->m_terminal->m_bOnLine);
    EXPECT_EQ(dlg->m_cboBaudRate->currentText(), "9600");
}

TEST_F(MainWindowTest, EmptyFirstArgumentGivesNoFile) {
    startWindow({"kestrel", "", "bench.kses"});
    EXPECT_EQ(dlg->windowTitle(), "Kestrel - [Untitled.kses]");
}

TEST_F(MainWindowTest, ControlsCarryTheirIdsTextsAndTabOrder) {
    startWindow();
    const std::pair<int, const char*> texts[] = {
        {1, "C&lose"},     {1002, "&0"},          {1017, "&F"},       {1028, "C&LR"},
        {1029, "&SND"},    {1021, "Local Ech&o"}, {1031, "O&n Line"}, {1032, "Can Backs&pace"},
        {2, "E&rase All"}, {3, "For&m Feed"},     {4, "Di&vider"},    {1034, "Slow Transmission"},
        {1036, "ERR!"}};
    for (const auto& [id, text] : texts) {
        auto* b = control<QAbstractButton>(*dlg, id);
        ASSERT_TRUE(b) << id;
        EXPECT_EQ(b->text(), text) << id;
    }
    // Tab order follows the template: the pane first, then Close, the digits, ...
    std::vector<QString> order;
    for (QWidget* w = dlg->m_terminal; order.size() < 6; w = w->nextInFocusChain()) {
        bool numbered = false;
        w->objectName().toInt(&numbered);
        if (numbered)
            order.push_back(w->objectName());
    }
    EXPECT_EQ(order, (std::vector<QString>{"1000", "1", "1002", "1003", "1004", "1005"}));
    // Digits sit in four rows: C D E F above 8 9 A B above 4 5 6 7 above 0 1 2 3.
    EXPECT_LT(control<QWidget>(*dlg, 1014)->y(), control<QWidget>(*dlg, 1010)->y());
    EXPECT_LT(control<QWidget>(*dlg, 1010)->y(), control<QWidget>(*dlg, 1006)->y());
    EXPECT_LT(control<QWidget>(*dlg, 1006)->y(), control<QWidget>(*dlg, 1002)->y());
    EXPECT_EQ(control<QWidget>(*dlg, 1002)->y(), control<QWidget>(*dlg, 1005)->y());
    EXPECT_LT(control<QWidget>(*dlg, 1002)->x(), control<QWidget>(*dlg, 1003)->x());
    // The menu: each item with its command id, found by the id as its name; no two items share
    // a name (both Help items carry command 16, the first answers to "16").
    QStringList menus;
    std::vector<std::pair<QString, int>> items;
    std::set<QString> names;
    for (QAction* a : dlg->findChild<QMenuBar*>()->actions()) {
        menus << a->text();
        for (QAction* i : a->menu()->actions()) {
            if (i->isSeparator())
                continue;
            items.emplace_back(i->text(), i->data().toInt());
            EXPECT_TRUE(names.insert(i->objectName()).second) << i->objectName().toStdString();
        }
    }
    EXPECT_EQ(menus, (QStringList{"F&ile", "Edi&t", "&Help"}));
    const std::vector<std::pair<QString, int>> expected = {
        {"&Open...", 32771},    {"&Save", 32772},         {"Save &As...", 32773},
        {"&Capture...", 32776}, {"Send &File...", 32777}, {"E&xit", 1},
        {"&Copy", 32774},       {"&Paste", 32775},        {"&Contact Velmora...", 16},
        {"&About...", 16}};
    EXPECT_EQ(items, expected);
    for (const auto& [text, id] : expected) {
        auto* found = dlg->findChild<QAction*>(QString::number(id));
        ASSERT_TRUE(found) << id;
        EXPECT_EQ(found->data().toInt(), id);
    }
    EXPECT_EQ(dlg->findChild<QAction*>("16")->text(), "&Contact Velmora...");
}

// A keypad case: the presses (digits '0'-'f', 'S' for "&SND", 'L' for "C&LR"), what reaches the
// line, what the display shows after, and how many beeps sounded.
struct KeypadCase {
    const char* name;
    char base;
    const char* presses;
    std::string sent;
    const char* display;
    size_t beeps;
};

const KeypadCase kKeypad[] = {
    {"hex_two_digits_send", 'x', "41", "A", "41", 0},
    {"hex_digit_after_code_starts_anew", 'x', "410", "A", "0", 0},
    {"hex_letter_shows_lower_case_then_send", 'x', "aS", "\n", "0a", 0},
    {"decimal_255", 'u', "255", "\xff", "255", 0},
    {"decimal_256_refused", 'u', "256", "", "", 1},
    {"octal_377", 'o', "377", "\xff", "377", 0},
    {"octal_400_refused", 'o', "400", "", "", 1},
    {"binary_send_pads", 'b', "101S", "\x05", "00000101", 0},
    {"send_again_repeats_the_code", 'x', "41S", "AA", "41", 0},
    {"decimal_zero", 'u', "000", std::string(1, '\0'), "000", 0},
    {"clear_empties", 'x', "4L", "", "", 0},
};

class KeypadTest : public MainWindowTest, public ::testing::WithParamInterface<KeypadCase> {};

TEST_P(KeypadTest, SendsCodesAsTyped) {
    const KeypadCase& c = GetParam();
    startWindow();
    choose(dlg->m_cboBase, static_cast<uint8_t>(c.base));
    for (const char* p = c.presses; *p; ++p) {
        int id = 0;
        if (*p == 'S')
            id = 1029;
        else if (*p == 'L')
            id = 1028;
        else
            id = 1002 + (*p <= '9' ? *p - '0' : *p - 'a' + 10);
        auto* button = control<QPushButton>(*dlg, id);
        ASSERT_TRUE(button->isEnabled()) << "button " << id;
        button->click();
    }
    EXPECT_EQ(received(c.sent.size()), c.sent);
    EXPECT_EQ(received(1, 100ms), "");
    EXPECT_EQ(dlg->m_staticEntry->text().toStdString(), c.display);
    EXPECT_EQ(dlg->m_btnSend->isEnabled(), *c.display != '\0');
    EXPECT_EQ(beeps.size(), c.beeps);
    for (uint32_t type : beeps)
        EXPECT_EQ(type, MB_ICONASTERISK);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeypadTest, ::testing::ValuesIn(kKeypad),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(MainWindowTest, KeypadFollowsTheBaseAndEchoes) {
    startWindow();
    control<QPushButton>(*dlg, 1006)->click();  // "&4": a short entry
    EXPECT_EQ(dlg->m_staticEntry->text(), "4");
    choose(dlg->m_cboBase, 'o');
    EXPECT_EQ(dlg->m_staticEntry->text(), "");
    EXPECT_FALSE(dlg->m_btnSend->isEnabled());
    EXPECT_FALSE(dlg->m_btnClear->isEnabled());
    EXPECT_TRUE(control<QWidget>(*dlg, 1009)->isEnabled());   // "&7"
    EXPECT_FALSE(control<QWidget>(*dlg, 1010)->isEnabled());  // "&8"
    EXPECT_TRUE(control<QWidget>(*dlg, 1002)->isEnabled());   // "&0" always

    // With local echo, a sent code shows in the pane as if received.
    dlg->m_chkLocalEcho->click();
    choose(dlg->m_cboBase, 'x');
    control<QPushButton>(*dlg, 1002)->click();
    control<QPushButton>(*dlg, 1003)->click();
    EXPECT_EQ(received(1), "\x01");
    EXPECT_EQ(paneText(*dlg->m_terminal), "{01}");

    // Off line, a complete code is shown and not sent.
    dlg->m_chkOnLine->click();
    ASSERT_FALSE(dlg->m_terminal->m_bOnLine);
    control<QPushButton>(*dlg, 1006)->click();
    control<QPushButton>(*dlg, 1003)->click();
    EXPECT_EQ(dlg->m_staticEntry->text(), "41");
    EXPECT_EQ(received(1, 200ms), "");
}

TEST_F(MainWindowTest, MnemonicsWorkFromThePane) {
    startWindow();
    dlg->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    dlg->m_terminal->setFocus();
    QTest::keyClick(dlg->m_terminal, Qt::Key_4, Qt::AltModifier);
    QTest::keyClick(dlg->m_terminal, Qt::Key_1, Qt::AltModifier);
    // The buttons answer a mnemonic with an animated click.
    EXPECT_EQ(received(1), "A");
    QTest::keyClick(dlg.get(), Qt::Key_O, Qt::AltModifier);
    ASSERT_TRUE(pumpUntil([&] { return dlg->m_terminal->m_bLocalEcho; }, 2s));
    // Keys without Alt go to the line.
    dlg->m_terminal->setFocus();
    QTest::keyClick(dlg->m_terminal, Qt::Key_Z, Qt::NoModifier);
    EXPECT_EQ(received(1), "z");
}

// "C&lose" and "C&LR" share the letter L: Alt+L is CLR's alone. With the entry empty it does
// nothing; after a digit it clears the entry and leaves the focus in the pane.
TEST_F(MainWindowTest, AltLClearsTheEntryAndNeverCloses) {
    startWindow();
    dlg->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    dlg->m_terminal->setFocus();
    pty->send(std::string("keep"));
    ASSERT_TRUE(pumpUntil([&] { return paneText(*dlg->m_terminal) == "keep"; }));
    QTest::keyClick(dlg->m_terminal, Qt::Key_L, Qt::AltModifier);
    pumpFor(400ms);  // a mnemonic's click is animated
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(paneText(*dlg->m_terminal), "keep");
    EXPECT_EQ(fileDialogs, 0);

    QTest::keyClick(dlg->m_terminal, Qt::Key_4, Qt::AltModifier);
    ASSERT_TRUE(pumpUntil([&] { return dlg->m_strEntry == "4"; }, 2s));
    QTest::keyClick(dlg->m_terminal, Qt::Key_L, Qt::AltModifier);
    ASSERT_TRUE(pumpUntil([&] { return dlg->m_strEntry.empty(); }, 2s));
    EXPECT_EQ(QApplication::focusWidget(), dlg->m_terminal);
    QTest::keyClick(dlg->m_terminal, Qt::Key_Space);
    EXPECT_EQ(received(1), " ");
    pumpFor(400ms);
    EXPECT_TRUE(dlg->isVisible());
}

// A list runs its handler only when the user's choice changes its value: choosing the entry it
// already shows neither reopens the line (a reopen drops DTR and RTS, resetting many boards, and
// would set 9600 baud again here), nor empties the code entry, nor resets the backspace count.
TEST_F(MainWindowTest, ChoosingTheEntryAListShowsChangesNothing) {
    startWindow();
    ASSERT_TRUE(testing_support::SetLineBaudRate(pty->slave(), 4800));
    dlg->OnDigit(1002 + 4);
    dlg->m_terminal->m_nBackCount = 5;
    const std::pair<const char*, QComboBox*> lists[] = {{"port", dlg->m_cboPort},
                                                        {"baud rate", dlg->m_cboBaudRate},
                                                        {"flow control", dlg->m_cboFlowControl},
                                                        {"parity", dlg->m_cboParity},
                                                        {"data bits", dlg->m_cboDataBits},
                                                        {"stop bits", dlg->m_cboStopBits},
                                                        {"display mode", dlg->m_cboDisplayMode},
                                                        {"base", dlg->m_cboBase}};
    for (const auto& [name, list] : lists) {
        choose(list, list->currentData().toUInt());
        EXPECT_EQ(testing_support::ReadLineSettings(pty->slave()).baudRate, 4800u) << name;
        EXPECT_EQ(dlg->m_strEntry, "4") << name;
        EXPECT_EQ(dlg->m_terminal->m_nBackCount, 5u) << name;
    }
    EXPECT_TRUE(dlg->m_terminal->m_bOnLine);
    // A change of value still reopens.
    choose(dlg->m_cboBaudRate, 19200);
    EXPECT_EQ(testing_support::ReadLineSettings(pty->slave()).baudRate, 19200u);
}

// F6 and Ctrl+Tab take the focus from the pane into the panel and back (Shift the other way
// round); in the panel the refresh after a change leaves the focus where the user put it.
TEST_F(MainWindowTest, F6AndCtrlTabMoveBetweenThePaneAndThePanel) {
    startWindow();
    dlg->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    dlg->m_terminal->setFocus();
    QTest::keyClick(dlg->m_terminal, Qt::Key_F6);
    EXPECT_EQ(QApplication::focusWidget(), dlg->m_cboPort);
    QTest::keyClick(dlg->m_cboPort, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), dlg->m_cboBaudRate);
    QTest::keyClick(dlg->m_cboBaudRate, Qt::Key_Down);
    EXPECT_EQ(testing_support::ReadLineSettings(pty->slave()).baudRate, 14400u);
    EXPECT_EQ(QApplication::focusWidget(), dlg->m_cboBaudRate);
    QTest::keyClick(dlg->m_cboBaudRate, Qt::Key_F6, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), dlg->m_terminal);
    // Back to where the focus was in the panel.
    QTest::keyClick(dlg->m_terminal, Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), dlg->m_cboBaudRate);
    QTest::keyClick(dlg->m_cboBaudRate, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), dlg->m_terminal);
    EXPECT_EQ(received(1, 300ms), "");  // none of these keys went to the line
    // In the pane again, a refresh keeps the focus there, as a mouse change in the panel does.
    dlg->m_chkLocalEcho->click();
    EXPECT_EQ(QApplication::focusWidget(), dlg->m_terminal);
}

TEST_F(MainWindowTest, DisplayModeResetsTheBackspaceCountOnlyWhenItShowsCodes) {
    startWindow();
    // A baud rate the window did not set: a reopen of the port would set 9600 again.
    ASSERT_TRUE(testing_support::SetLineBaudRate(pty->slave(), 4800));
    const std::pair<uint8_t, bool> modes[] = {
        {4, false}, {12, false}, {13, true}, {1, true}, {15, true}};
    for (const auto& [mode, resets] : modes) {
        dlg->m_terminal->m_nBackCount = 5;
        choose(dlg->m_cboDisplayMode, mode);
        EXPECT_EQ(dlg->m_terminal->m_nDisplayMode, mode);
        EXPECT_EQ(dlg->m_terminal->m_nBackCount, resets ? 0u : 5u) << int(mode);
    }
    EXPECT_EQ(testing_support::ReadLineSettings(pty->slave()).baudRate, 4800u);
    EXPECT_TRUE(dlg->m_terminal->m_bOnLine);
}

TEST_F(MainWindowTest, LineSettingChangeReopensThePortWithIt) {
    startWindow();
    choose(dlg->m_cboBaudRate, 19200);
    EXPECT_TRUE(dlg->m_terminal->m_bOnLine);
    EXPECT_EQ(testing_support::ReadLineSettings(pty->slave()).baudRate, 19200u);
    choose(dlg->m_cboFlowControl, 1);
    EXPECT_TRUE(testing_support::ReadLineSettings(pty->slave()).xonXoff);
    EXPECT_EQ(dlg->m_terminal->GetFlowControl(), 1);
    EXPECT_EQ(dlg->windowTitle(), "Kestrel - [Untitled.kses*]");
    // The new line still carries bytes.
    pty->send(std::string("hi"));
    ASSERT_TRUE(pumpUntil([&] { return paneText(*dlg->m_terminal) == "hi"; }));
}

TEST_F(MainWindowTest, StarFollowsTheSavedSettings) {
    startWindow();
    dlg->m_chkLocalEcho->click();
    EXPECT_TRUE(dlg->m_chkLocalEcho->isChecked());
    EXPECT_EQ(dlg->windowTitle(), "Kestrel - [Untitled.kses*]");
    dlg->m_chkLocalEcho->click();
    EXPECT_EQ(dlg->windowTitle(), "Kestrel - [Untitled.kses]");
    dlg->m_chkSlowTransmission->click();
    EXPECT_EQ(g_slowTransmission.load(), 1);
    EXPECT_EQ(dlg->windowTitle(), "Kestrel - [Untitled.kses*]");
    dlg->m_chkSlowTransmission->click();
    EXPECT_EQ(dlg->windowTitle(), "Kestrel - [Untitled.kses]");
    dlg->m_chkCanBackspace->click();
    EXPECT_FALSE(dlg->m_terminal->m_bCanBackspace);
    EXPECT_FALSE(dlg->m_chkCanBackspace->isChecked());
}

TEST_F(MainWindowTest, PortThatCannotOpenShowsNoMessageAndOnLineTriesAgain) {
    startWindow();
    choose(dlg->m_cboPort, 250);  // nothing stands behind COM250
    EXPECT_FALSE(dlg->m_terminal->m_bOnLine);
    EXPECT_FALSE(dlg->m_chkOnLine->isChecked());
    EXPECT_TRUE(messages.empty());
    // Why, in both tooltips.
    const QString why = QStringLiteral("COM250 could not be opened: no device is mapped to COM250");
    EXPECT_EQ(dlg->m_chkOnLine->toolTip(), why);
    EXPECT_TRUE(dlg->m_cboPort->toolTip().endsWith(QLatin1Char('\n') + why))
        << dlg->m_cboPort->toolTip().toStdString();
    dlg->m_chkOnLine->click();  // tries again, fails again
    EXPECT_FALSE(dlg->m_chkOnLine->isChecked());

    choose(dlg->m_cboPort, 1);
    EXPECT_TRUE(dlg->m_chkOnLine->isChecked());
    EXPECT_EQ(dlg->m_chkOnLine->toolTip(), QString());
    EXPECT_FALSE(dlg->m_cboPort->toolTip().contains(QStringLiteral("could not be opened")));
    dlg->m_chkOnLine->click();  // off
    EXPECT_FALSE(dlg->m_terminal->m_bOnLine);
    EXPECT_FALSE(dlg->m_chkOnLine->isChecked());
    EXPECT_TRUE(noSerialThreads());
    dlg->m_chkOnLine->click();  // and on again
    EXPECT_TRUE(dlg->m_chkOnLine->isChecked());
    pty->send(std::string("x"));
    ASSERT_TRUE(pumpUntil([&] { return paneText(*dlg->m_terminal) == "x"; }));
}

TEST_F(MainWindowTest, ValueWithoutAnEntryShowsNoSelectionAndKeepsIt) {
    startWindow();
    dlg->m_terminal->m_portDcb.BaudRate = 250000;  // as a settings file can bring
    dlg->RefreshControls();
    EXPECT_EQ(dlg->m_cboBaudRate->currentIndex(), -1);
    EXPECT_EQ(dlg->m_cboParity->currentText(), "No Parity");
    choose(dlg->m_cboParity, 2);
    EXPECT_EQ(dlg->m_terminal->m_portDcb.BaudRate, 250000u);
    EXPECT_EQ(testing_support::ReadLineSettings(pty->slave()).baudRate, 250000u);
    EXPECT_EQ(dlg->m_cboBaudRate->currentIndex(), -1);
}

TEST_F(MainWindowTest, ErrorIndicatorShowsALatchedErrorOnceUntilClicked) {
    startWindow();
    g_commErrors.store(CE_FRAME);
    ASSERT_TRUE(pumpUntil([&] { return dlg->m_btnError->isVisible(); }, 5s));
    EXPECT_FALSE(dlg->m_timer1.isActive());
    EXPECT_EQ(g_commErrors.load(), 0u);
    // Further errors wait in the latch while the indicator is shown.
    g_commErrors.store(CE_OVERRUN);
    pumpFor(1200ms);
    EXPECT_TRUE(dlg->m_btnError->isVisible());
    EXPECT_EQ(g_commErrors.load(), static_cast<uint32_t>(CE_OVERRUN));
    dlg->m_btnError->click();
    EXPECT_FALSE(dlg->m_btnError->isVisible());
    EXPECT_TRUE(dlg->m_timer1.isActive());
    ASSERT_TRUE(pumpUntil([&] { return dlg->m_btnError->isVisible(); }, 5s));
}

TEST_F(MainWindowTest, ALostLineShowsAtOnceKeepsOnLineAndClearsWhenTheDeviceIsBack) {
    // COM1 through a link, as ttyline-ports map writes it, so that the test can plug anew.
    qunsetenv("TTYLINE_COM1");
    const std::string entry = ports.path().toStdString() + "/COM1";
    ASSERT_EQ(symlink(pty->slavePath().c_str(), entry.c_str()), 0);
    startWindow();
    ASSERT_TRUE(dlg->m_terminal->m_bOnLine);
    pty->send(std::string("a"));
    ASSERT_TRUE(pumpUntil([&] { return paneText(*dlg->m_terminal) == "a"; }));
    EXPECT_NE(
        dlg->m_cboPort->toolTip().toStdString().find("COM1: " + entry + " -> " + pty->slavePath()),
        std::string::npos)
        << dlg->m_cboPort->toolTip().toStdString();

    pty->closeMaster();
    // Shown as soon as the view finds out, not at the error timer's next look.
    ASSERT_TRUE(pumpUntil([&] { return dlg->m_btnError->isVisible(); }, 5s));
    EXPECT_TRUE(dlg->m_terminal->IsLineLost());
    EXPECT_TRUE(dlg->m_chkOnLine->isChecked());
    EXPECT_TRUE(dlg->m_btnError->toolTip().startsWith(QStringLiteral("Line lost since ")));
    // The indicator tells the loss first, then what was seen with it.
    EXPECT_TRUE(dlg->m_btnError->toolTip().startsWith(dlg->m_chkOnLine->toolTip()));
    QTest::keyClick(dlg->m_terminal, Qt::Key_Q, Qt::NoModifier);
    EXPECT_EQ(beeps, std::vector<uint32_t>{MB_ICONASTERISK});
    EXPECT_EQ(paneText(*dlg->m_terminal), "a");  // nothing written into the pane

    PtyPair second;
    unlink(entry.c_str());
    ASSERT_EQ(symlink(second.slavePath().c_str(), entry.c_str()), 0);
    ASSERT_TRUE(pumpUntil([&] { return dlg->m_terminal->m_bOnLine; }, 5s));
    EXPECT_FALSE(dlg->m_btnError->isVisible());
    EXPECT_TRUE(dlg->m_timer1.isActive());
    EXPECT_TRUE(dlg->m_chkOnLine->isChecked());
    EXPECT_TRUE(dlg->m_chkOnLine->toolTip().isEmpty());
    // The port's tooltip names the link and the device it leads to now.
    EXPECT_NE(dlg->m_cboPort->toolTip().toStdString().find(entry + " -> " + second.slavePath()),
              std::string::npos);
    second.send(std::string("b"));
    ASSERT_TRUE(pumpUntil([&] { return paneText(*dlg->m_terminal) == "ab"; }));

    // Lost again, and the user gives up: unchecking "On Line" ends the wait.
    second.closeMaster();
    ASSERT_TRUE(pumpUntil([&] { return dlg->m_btnError->isVisible(); }, 5s));
    dlg->m_chkOnLine->click();
    EXPECT_FALSE(dlg->m_terminal->IsLineLost());
    EXPECT_FALSE(dlg->m_chkOnLine->isChecked());
    EXPECT_FALSE(dlg->m_btnError->isVisible());
    EXPECT_TRUE(noSerialThreads());
}

TEST_F(MainWindowTest, ErrorIndicatorTellsInWordsWhatWasSeenSinceItAppeared) {
    startWindow();
    TakeLineReport();
    RecordNotSent(NotSent::TimedOut, 4);
    g_commErrors.store(CE_FRAME | CE_BREAK);
    ASSERT_TRUE(pumpUntil([&] { return dlg->m_btnError->isVisible(); }, 5s));
    auto tip = [&] {
        QHelpEvent ask(QEvent::ToolTip, QPoint(2, 2), dlg->m_btnError->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(dlg->m_btnError, &ask);
        QToolTip::hideText();
        return dlg->m_btnError->toolTip().toStdString();
    };
    std::string text = tip();
    EXPECT_NE(text.find("Framing error"), std::string::npos) << text;
    EXPECT_NE(text.find("Break received"), std::string::npos) << text;
    EXPECT_NE(text.find("4 bytes not sent: the device did not take them in time"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Parity"), std::string::npos) << text;

    // What comes while it is shown joins the words; after the click it is the next story.
    RecordNotSent(NotSent::Gone);
    text = tip();
    EXPECT_NE(text.find("4 bytes not sent"), std::string::npos) << text;
    EXPECT_NE(text.find("1 byte not sent: the device had gone"), std::string::npos) << text;
    dlg->m_btnError->click();
    ASSERT_TRUE(pumpUntil([&] { return dlg->m_btnError->isVisible(); }, 5s));
    text = tip();
    EXPECT_NE(text.find("1 byte not sent: the device had gone"), std::string::npos) << text;
    EXPECT_EQ(text.find("4 bytes"), std::string::npos) << text;
    EXPECT_EQ(text.find("Framing"), std::string::npos) << text;
}

TEST_F(MainWindowTest, EscapeInAListErasesThePaneAndTheWindowStays) {
    startWindow();
    pty->send(std::string("abc"));
    ASSERT_TRUE(pumpUntil([&] { return paneText(*dlg->m_terminal) == "abc"; }));
    dlg->m_cboBaudRate->setFocus();
    QTest::keyClick(dlg->m_cboBaudRate, Qt::Key_Escape);
    EXPECT_EQ(paneText(*dlg->m_terminal), "");
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(dlg->m_terminal->m_bOnLine);
}

TEST_F(MainWindowTest, BothHelpItemsOpenTheAboutBox) {
    startWindow();
    const auto items = dlg->findChild<QMenuBar*>()->actions().last()->menu()->actions();
    ASSERT_EQ(items.size(), 2);
    for (QAction* item : items) {
        EXPECT_EQ(item->data().toInt(), 16);
        QString shown;
        QTimer::singleShot(0, [&] {
            if (QWidget* box = QApplication::activeModalWidget()) {
                shown = QString::fromLatin1(box->metaObject()->className());
                box->close();
            }
        });
        item->trigger();
        EXPECT_EQ(shown, "CAboutDlg") << item->text().toStdString();
    }
}

TEST_F(MainWindowTest, ClosingWithAStarOffersSaveAsOnceAndEndsCleanly) {
    CTerminalApp app;
    bool ran = false;
    app.m_onWindowReady = [&](CTerminalDlg& window) {
        ran = true;
        EXPECT_TRUE(window.m_terminal->m_bOnLine);
        window.m_chkLocalEcho->click();
        window.m_chkSlowTransmission->click();
        ASSERT_EQ(window.windowTitle(), "Kestrel - [Untitled.kses*]");
        window.close();  // the title bar's close button
    };
    EXPECT_FALSE(app.InitInstance());
    EXPECT_TRUE(ran);
    EXPECT_EQ(fileDialogs, 1);
    EXPECT_EQ(g_slowTransmission.load(), 0);
    EXPECT_EQ(IO_WaitForCompletion(), -1);  // no port open
    EXPECT_TRUE(noSerialThreads());
}

TEST_F(MainWindowTest, CloseButtonWithoutChangesEndsWithoutADialog) {
    CTerminalApp app;
    app.m_onWindowReady = [&](CTerminalDlg& window) { control<QPushButton>(window, 1)->click(); };
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(fileDialogs, 0);
    EXPECT_EQ(IO_WaitForCompletion(), -1);
    EXPECT_TRUE(noSerialThreads());
}

// SIGTERM, SIGINT and SIGHUP end the program as Close does, without asking: the line goes off,
// the library's threads end, nothing is written, also while a dialog of the window is open.
TEST_F(MainWindowTest, EndSignalsEndAsCloseWithoutAsking) {
    for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
        for (const bool withDialog : {false, true}) {
            SCOPED_TRACE(std::to_string(signo) + (withDialog ? " over the About box" : ""));
            fileDialogs = 0;
            CTerminalApp app;
            app.m_onWindowReady = [&](CTerminalDlg& window) {
                EXPECT_TRUE(window.m_terminal->m_bOnLine);
                window.m_chkLocalEcho->click();  // a star: Close would offer Save As
                QTimer::singleShot(0, [signo] { raise(signo); });
                if (withDialog)
                    window.OnAppAbout();
            };
            EXPECT_FALSE(app.InitInstance());
            EXPECT_EQ(fileDialogs, 0);
            EXPECT_EQ(IO_WaitForCompletion(), -1);  // no port open
            EXPECT_TRUE(noSerialThreads());
            // The handlers are given back with the window.
            struct sigaction now {};
            sigaction(signo, nullptr, &now);
            EXPECT_EQ(now.sa_handler, SIG_DFL);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
