// SPDX-License-Identifier: MIT
// Capturing and sending files through the real main window, headless, against a pseudo-terminal
// as COM1: the File menu's Capture... and Stop Capture, the command line's --capture, a disk
// that fails, and Send File... with its progress window.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture_log_reader.h"
#include "dialog_services.h"
#include "event_pump.h"
#include "pty_pair.h"
#include "send_file_dlg.h"
#include "status_label.h"
#include "terminal_app.h"
#include "terminal_dlg.h"
#include "terminal_view.h"
#include "transfer_dialogs.h"

using namespace std::chrono_literals;
using testing_support::paneText;
using testing_support::ParseCaptureLog;
using testing_support::PtyPair;
using testing_support::pumpUntil;
using testing_support::ReadWholeFile;

namespace {

// Runs the terminal's real main window against a pseudo-terminal and checks capture files, sent
// bytes, menu items and message texts. SetUp puts hooks in place of the message box and the
// dialogs; they answer from dialogPath, dialogType and sendPath and add to messages, so a test
// sets those members first and then triggers a menu item. Bytes sent through pty reach the window
// as from a device, and received() reads what the window put on the line. Waits pump the event
// loop so that the window can work meanwhile. The two closing tests let CTerminalApp make the
// window and act from its m_onWindowReady callback.
class TransferWindowTest : public ::testing::Test {
protected:
    // If an ASSERT fails here, GoogleTest skips the test body but still calls TearDown, which
    // therefore has to cope with a null dlg and pty.
    void SetUp() override {
        ASSERT_TRUE(ports.isValid());
        ASSERT_TRUE(files.isValid());
        // The variable outlives the test, but the next SetUp points it at a fresh directory before
        // a window is made.
        qputenv("TTYLINE_DEVICE_DIR", ports.path().toLocal8Bit());
        pty = std::make_unique<PtyPair>();
        pty->mapAsPort(1);
        // Answers at once with IDOK, so a message never blocks the test in a modal box. The stored
        // form is "caption: text", for example "Capture Error: Cannot capture to ...", which is
        // what the expected strings spell out.
        SetMessageBoxHook([this](const QString& text, const QString& caption, uint32_t) {
            messages.push_back((caption + ": " + text).toStdString());
            return IDOK;
        });
        // The hooks read the members when they are called, not when they are set, so a test may
        // change sendPath between two triggers.
        SetTransferDialogHooks({[this](const QString&, CaptureFileType* type) {
                                    *type = dialogType;
                                    return dialogPath;
                                },
                                [this] { return sendPath; }});
        SetFileDialogHook([](FileDialogKind, const QString&) { return QString(); });
    }
    // The window goes off line and is destroyed while the hooks and the pseudo-terminal still
    // exist, because it may use both up to its end. The hooks capture this fixture, so they must
    // be cleared before it is gone.
    void TearDown() override {
        if (dlg) {
            dlg->m_terminal->GoOffLine(true);
            dlg.reset();
        }
        SetMessageBoxHook({});
        SetTransferDialogHooks({});
        SetFileDialogHook({});
        // This global is not part of the window and would otherwise carry slow transmission over
        // into the next test.
        g_slowTransmission.store(0);
        pty.reset();
    }

    // The arguments have to be set between construction and OnInitDialog: a test that passes
    // --capture expects the capture to be running when this returns. The first element is the
    // program's name, as in argv.
    void startWindow(std::vector<std::string> args = {"kestrel"}) {
        dlg = std::make_unique<CTerminalDlg>();
        dlg->m_args = std::move(args);
        dlg->OnInitDialog();
        dlg->show();
    }
    // The item is looked up by its object name on each call, so the tests see its present text and
    // state; findChild gives null if there is no such item.
    QAction* captureItem() { return dlg->findChild<QAction*>(QStringLiteral("32776")); }
    std::string statusLine() { return dlg->m_statusLine->Text().toStdString(); }
    QAction* sendFileItem() { return dlg->findChild<QAction*>(QStringLiteral("32777")); }
    // Null while no send window exists. Tests use it both ways: not null right after the trigger
    // shows that a send began, and null again shows that it ended.
    CSendFileDlg* sendWindow() { return dlg->findChild<CSendFileDlg*>(QStringLiteral("sendFile")); }
    // A file of the tests' own with these bytes; its path.
    std::string writeFile(const char* name, const std::string& bytes) {
        const std::string path = file(name);
        // The QFile closes as this function returns, which flushes it, so the whole content is in
        // the file before a caller triggers the send.
        QFile f(QString::fromStdString(path));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes.data(), static_cast<qint64>(bytes.size()));
        return path;
    }
    // Nothing is asserted here: a short or wrong result shows in the caller's comparison.
    std::string received(size_t count) {
        const auto got = testing_support::drainWhilePumping(*pty, count, 30s);
        return std::string(got.begin(), got.end());
    }
    std::string file(const char* name) {
        return files.filePath(QString::fromLatin1(name)).toStdString();
    }

    // Declared first and so destroyed last: the directories and what they hold are removed after
    // the window and the pseudo-terminal are gone.
    QTemporaryDir ports, files;
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<CTerminalDlg> dlg;
    std::vector<std::string> messages;
    QString dialogPath, sendPath;
    CaptureFileType dialogType = CaptureFileType::Raw;
};

// Every byte value once, then each twice, up to twelve times: 256 * (1 + 2 + ... + 12) = 256 * 78
// = 19968 bytes. Control characters, 0 and 0xFF occur alone and repeated, so a layer that
// translates, drops or doubles one of them is noticed.
std::string EveryValueInRuns() {
    std::string bytes;
    for (int run = 1; run <= 12; ++run)
        for (int value = 0; value < 256; ++value)
            bytes.append(static_cast<size_t>(run), static_cast<char>(value));
    return bytes;
}

TEST_F(TransferWindowTest, RawCaptureFromTheMenuIsExactlyTheBytesReceived) {
    startWindow();
    const std::string path = file("line.bin");
    dialogPath = QString::fromStdString(path);
    ASSERT_EQ(captureItem()->text(), "&Capture...");
    EXPECT_EQ(statusLine().find("capturing"), std::string::npos);
    captureItem()->trigger();
    ASSERT_TRUE(dlg->IsCapturing());
    EXPECT_EQ(captureItem()->text(), "Stop &Capture");
    EXPECT_TRUE(statusLine().ends_with(" \u00b7 capturing into " + path + " (raw)"))
        << statusLine();

    const std::string bytes = EveryValueInRuns();
    // The 19968 bytes go out as 20 pieces of 997 and one of 28. The pieces do not line up with the
    // 256 values, so the cuts fall at changing places in the runs.
    for (size_t at = 0; at < bytes.size(); at += 997)
        pty->send(bytes.substr(at, 997));
    // In the file while the capture still runs.
    EXPECT_TRUE(pumpUntil([&] { return ReadWholeFile(path).size() >= bytes.size(); }))
        << ReadWholeFile(path).size() << " of " << bytes.size();
    // The same item now stops the capture instead of starting another, although dialogPath is
    // still set.
    captureItem()->trigger();
    EXPECT_FALSE(dlg->IsCapturing());
    EXPECT_EQ(captureItem()->text(), "&Capture...");
    EXPECT_EQ(statusLine().find("capturing"), std::string::npos) << statusLine();
    // The wait above is content with too many bytes; this comparison is not.
    EXPECT_EQ(ReadWholeFile(path), bytes);
    // front() is evaluated only when the expectation fails, and then the vector is not empty.
    EXPECT_TRUE(messages.empty()) << messages.front();
}

TEST_F(TransferWindowTest, LogCaptureFromTheCommandLineBeforeTheSettingsFile) {
    const std::string path = file("line.log");
    startWindow({"kestrel", "--capture", path, file("rig.kses")});
    ASSERT_TRUE(dlg->IsCapturing());
    // The settings file is still the first argument after the option.
    EXPECT_NE(dlg->windowTitle().indexOf("rig.kses"), -1) << dlg->windowTitle().toStdString();
    // The command line names no form; the log form goes with the name line.log.
    EXPECT_NE(statusLine().find("capturing into " + path + " (log)"), std::string::npos);
    // The length must be given: the text holds a 0 byte after seven others, where a plain C string
    // would end.
    pty->send(std::string("Hello\r\n\x00\xff", 9));
    ASSERT_TRUE(pumpUntil([&] { return paneText(*dlg->m_terminal).size() >= 7; }));
    dlg->StopCapture();
    const auto log = ParseCaptureLog(ReadWholeFile(path));
    EXPECT_EQ(log.problem, "");
    EXPECT_EQ(std::string(log.received.begin(), log.received.end()),
              std::string("Hello\r\n\x00\xff", 9));
}

// /dev/full answers every write as a full disk does.
TEST_F(TransferWindowTest, AFullDiskStopsTheCaptureWithAMessageAndTheLineGoesOn) {
    startWindow();
    dialogPath = QStringLiteral("/dev/full");
    captureItem()->trigger();
    // Opening /dev/full succeeds and only writing fails, so the capture counts as running until
    // the first bytes are written.
    ASSERT_TRUE(dlg->IsCapturing());
    pty->send(std::string("before"));
    ASSERT_TRUE(pumpUntil([&] { return !messages.empty(); }));
    EXPECT_EQ(messages.front(),
              "Capture Error: Capture stopped: cannot write to \"/dev/full\": No space left on "
              "device.");
    EXPECT_FALSE(dlg->IsCapturing());
    EXPECT_EQ(captureItem()->text(), "&Capture...");
    EXPECT_EQ(statusLine().find("capturing"), std::string::npos);
    pty->send(std::string("after"));
    EXPECT_TRUE(pumpUntil([&] { return paneText(*dlg->m_terminal) == "beforeafter"; }))
        << paneText(*dlg->m_terminal);
    // Bytes received after the failure must not bring a second message.
    EXPECT_EQ(messages.size(), 1u);
}

TEST_F(TransferWindowTest, AFileThatCannotBeCreatedIsNamedInTheMessage) {
    startWindow();
    dialogPath = QStringLiteral("/nonexistent-dir/line.bin");
    // Here it is the opening that fails, so the message is there as soon as trigger() returns and
    // no pumping is needed.
    captureItem()->trigger();
    EXPECT_FALSE(dlg->IsCapturing());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.front(),
              "Capture Error: Cannot capture to \"/nonexistent-dir/line.bin\": "
              "No such file or directory.");
    EXPECT_EQ(captureItem()->text(), "&Capture...");
}

TEST_F(TransferWindowTest, SendFileOfEveryByteValueArrivesExactly) {
    startWindow();
    const std::string bytes = EveryValueInRuns();
    sendPath = QString::fromStdString(writeFile("frame.bin", bytes));
    sendFileItem()->trigger();
    // These checks stand before received(), which pumps the event loop: the send may finish and
    // its window go while the bytes are being read.
    ASSERT_TRUE(sendWindow());
    EXPECT_TRUE(sendWindow()->isVisible());
    EXPECT_FALSE(sendFileItem()->isEnabled());
    EXPECT_EQ(received(bytes.size()), bytes);
    // The window says so and goes; the item may be used again.
    ASSERT_TRUE(pumpUntil([&] { return !sendWindow(); }));
    EXPECT_TRUE(sendFileItem()->isEnabled());
    EXPECT_TRUE(messages.empty()) << messages.front();
}

// The device goes while the file is on its way: the send ends with a message that counts the
// bytes the line did not take, whether or not its window was ever seen.
TEST_F(TransferWindowTest, SendFileThatTheLineDidNotTakeWholeSaysSoAtItsEnd) {
    startWindow();
    // Only 1000 of these 300000 bytes are read before the device goes, so that a large part is
    // still to be sent.
    const std::string bytes(300000, 'z');
    sendPath = QString::fromStdString(writeFile("big.bin", bytes));
    sendFileItem()->trigger();
    ASSERT_TRUE(sendWindow());
    EXPECT_EQ(received(1000), std::string(1000, 'z'));
    // With the master end closed, writes at the window's end of the pseudo-terminal fail, as when
    // a device is unplugged.
    pty->closeMaster();
    ASSERT_TRUE(pumpUntil([&] { return !sendWindow(); }, 60s));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("Send File Error: Sending \"" + sendPath.toStdString() +
                                        "\" ended with bytes the line did not take:\n"))
        << messages[0];
    // How many bytes were left depends on timing, so only the words before the number are checked.
    EXPECT_NE(messages[0].find(" not sent: "), std::string::npos) << messages[0];
}

TEST_F(TransferWindowTest, SendFileSaysWhyItCannotStart) {
    startWindow();
    sendPath = QStringLiteral("/nonexistent-dir/frame.bin");
    sendFileItem()->trigger();
    sendPath = QString::fromStdString(writeFile("frame.bin", "abc"));
    dlg->m_chkOnLine->click();  // off line
    // The second message depends on the line being closed, so the click must really have switched
    // it off.
    ASSERT_FALSE(dlg->m_terminal->m_bOnLine);
    sendFileItem()->trigger();
    EXPECT_FALSE(sendWindow());
    // Comparing the whole list checks order and number too. sendPath holds the second file by now,
    // so the first path is written out.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Send File Error: Cannot send \"/nonexistent-dir/frame.bin\": No such "
                            "file or directory.",
                            "Send File Error: Cannot send \"" + sendPath.toStdString() +
                                "\": the line is not open."}));
}

TEST_F(TransferWindowTest, SendFileEchoesAsAPasteDoes) {
    startWindow();
    dlg->m_chkLocalEcho->click();
    sendPath = QString::fromStdString(writeFile("hello.txt", "Hello, line"));
    sendFileItem()->trigger();
    EXPECT_EQ(received(11), "Hello, line");
    // The test sends nothing back as the device, so the text in the pane has to come from the
    // local echo.
    EXPECT_TRUE(pumpUntil([&] { return paneText(*dlg->m_terminal) == "Hello, line"; }))
        << paneText(*dlg->m_terminal);
}

TEST_F(TransferWindowTest, CancelStopsTheSend) {
    startWindow();
    dlg->m_chkSlowTransmission->click();  // 20 bytes a second: time to cancel
    // At 20 bytes a second this file would take 5000 seconds, so the send cannot end by itself
    // before the cancel.
    const std::string bytes(100000, 'x');
    sendPath = QString::fromStdString(writeFile("long.txt", bytes));
    sendFileItem()->trigger();
    ASSERT_TRUE(sendWindow());
    const std::string first = received(3);
    EXPECT_EQ(first, "xxx");
    auto* progress = sendWindow()->findChild<QLabel*>(QStringLiteral("sendFileProgress"));
    ASSERT_TRUE(progress);
    // Matching only as far as "100" works whether or not the total is written with a group
    // separator.
    EXPECT_TRUE(pumpUntil([&] { return progress->text().contains(" of 100"); }))
        << progress->text().toStdString();
    sendWindow()->findChild<QPushButton*>(QStringLiteral("sendFileCancel"))->click();
    ASSERT_TRUE(pumpUntil([&] { return !sendWindow(); }));
    EXPECT_TRUE(sendFileItem()->isEnabled());
    // What was on its way may still arrive; the rest of the file does not.
    const auto more = testing_support::drainWhilePumping(*pty, bytes.size(), 1s);
    const std::string rest(more.begin(), more.end());
    // Without the cancel the line would carry about 20 bytes in the second of draining. The limit
    // of 100 stands for five seconds of sending and leaves room for a slow machine.
    EXPECT_LT(first.size() + rest.size(), 100u);
}

TEST_F(TransferWindowTest, LogHoldsBothDirectionsInOrder) {
    const std::string path = file("both.log");
    startWindow({"kestrel", "--capture", path});
    const std::string sent = EveryValueInRuns().substr(0, 3000);
    sendPath = QString::fromStdString(writeFile("sent.bin", sent));
    // The typed characters go out ahead of the file, which is why the counts below add 2 to the
    // size of sent.
    QTest::keyClicks(dlg->m_terminal, QStringLiteral("at"));
    sendFileItem()->trigger();
    // Taken from another place than sent, so bytes logged under the wrong direction cannot match.
    // It goes out as ten pieces of 500 while the file is being sent.
    const std::string answer = EveryValueInRuns().substr(1000, 5000);
    for (size_t at = 0; at < answer.size(); at += 500)
        pty->send(answer.substr(at, 500));
    ASSERT_EQ(received(2 + sent.size()), "at" + sent);
    ASSERT_TRUE(pumpUntil([&] { return !sendWindow(); }));
    // The window's chain has taken everything the device sent once the pane shows it all.
    ASSERT_TRUE(pumpUntil([&] {
        // The file is parsed while the capture still writes to it and may end in the middle of a
        // line, so problem is looked at only after StopCapture.
        const auto log = ParseCaptureLog(ReadWholeFile(path));
        return log.received.size() >= answer.size() && log.sent.size() >= 2 + sent.size();
    }));
    dlg->StopCapture();
    const auto log = ParseCaptureLog(ReadWholeFile(path));
    EXPECT_EQ(log.problem, "");
    EXPECT_EQ(std::string(log.received.begin(), log.received.end()), answer);
    EXPECT_EQ(std::string(log.sent.begin(), log.sent.end()), "at" + sent);
    int64_t previous = 0;
    for (const auto& e : log.entries) {
        // Equal stamps are allowed, since one burst may fill several lines.
        EXPECT_GE(e.usec, previous) << "a time stamp went back";
        previous = e.usec;
    }
}

TEST_F(TransferWindowTest, ClosingKestrelEndsTheCaptureWithEveryByteInTheFile) {
    const std::string path = file("to-the-end.bin");
    const std::string bytes = EveryValueInRuns();
    CTerminalApp app;
    // Lives outside the callback because a std::thread that is destroyed before it is joined ends
    // the program; it is joined after InitInstance returns.
    std::thread device;
    app.m_onWindowReady = [&](CTerminalDlg& window) {
        ASSERT_TRUE(window.StartCapture(QString::fromStdString(path), CaptureForm::Raw));
        // The device sends while the window takes the bytes; the window closes as soon as it
        // has taken them all, well within the second its writer may keep them.
        device = std::thread([&] { pty->send(bytes + "END!"); });
        ASSERT_TRUE(pumpUntil([&] { return paneText(*window.m_terminal).ends_with("END!"); }));
        window.close();
    };
    EXPECT_FALSE(app.InitInstance());
    device.join();
    // Nothing here calls StopCapture, so closing the window alone must have brought the last bytes
    // into the file.
    EXPECT_EQ(ReadWholeFile(path), bytes + "END!");
}

TEST_F(TransferWindowTest, ClosingKestrelDuringASendCancelsIt) {
    const std::string bytes(100000, 'y');
    sendPath = QString::fromStdString(writeFile("long.bin", bytes));
    CTerminalApp app;
    // Shows that a send had begun; without it the small byte count below would also hold if
    // nothing had been sent.
    bool ran = false;
    app.m_onWindowReady = [&](CTerminalDlg& window) {
        window.m_chkSlowTransmission->click();
        window.findChild<QAction*>(QStringLiteral("32777"))->trigger();
        ran = window.findChild<CSendFileDlg*>(QStringLiteral("sendFile")) != nullptr;
        window.close();
    };
    EXPECT_FALSE(app.InitInstance());
    EXPECT_TRUE(ran);
    EXPECT_LT(pty->receive(bytes.size(), 500ms).size(), 100u);
}

}  // namespace

int main(int argc, char** argv) {
    // GoogleTest takes its own options out of argc and argv first, so QApplication sees only the
    // rest. The QApplication must exist before a test makes a widget.
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
