// Capturing through the real main window, headless, against a pseudo-terminal as COM1: the File
// menu's Capture... and Stop Capture, the command line's --capture, a disk that fails, and the
// end of the program.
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

class TransferWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ports.isValid());
        ASSERT_TRUE(files.isValid());
        qputenv("TTYLINE_DEVICE_DIR", ports.path().toLocal8Bit());
        pty = std::make_unique<PtyPair>();
        pty->mapAsPort(1);
        SetMessageBoxHook([this](const QString& text, const QString& caption, uint32_t) {
            messages.push_back((caption + ": " + text).toStdString());
            return IDOK;
        });
        SetTransferDialogHooks({[this](const QString&, CaptureFileType* type) {
            *type = dialogType;
            return dialogPath;
        }});
        SetFileDialogHook([](FileDialogKind, const QString&) { return QString(); });
    }
    void TearDown() override {
        if (dlg) {
            dlg->m_terminal->GoOffLine(true);
            dlg.reset();
        }
        SetMessageBoxHook({});
        SetTransferDialogHooks({});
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
    QAction* captureItem() { return dlg->findChild<QAction*>(QStringLiteral("32776")); }
    std::string statusLine() { return dlg->m_statusLine->Text().toStdString(); }
    std::string received(size_t count) {
        const auto got = testing_support::drainWhilePumping(*pty, count, 30s);
        return std::string(got.begin(), got.end());
    }
    std::string file(const char* name) {
        return files.filePath(QString::fromLatin1(name)).toStdString();
    }

    QTemporaryDir ports, files;
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<CTerminalDlg> dlg;
    std::vector<std::string> messages;
    QString dialogPath;
    CaptureFileType dialogType = CaptureFileType::Raw;
};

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
    for (size_t at = 0; at < bytes.size(); at += 997)
        pty->send(bytes.substr(at, 997));
    // In the file while the capture still runs.
    EXPECT_TRUE(pumpUntil([&] { return ReadWholeFile(path).size() >= bytes.size(); }))
        << ReadWholeFile(path).size() << " of " << bytes.size();
    captureItem()->trigger();
    EXPECT_FALSE(dlg->IsCapturing());
    EXPECT_EQ(captureItem()->text(), "&Capture...");
    EXPECT_EQ(statusLine().find("capturing"), std::string::npos) << statusLine();
    EXPECT_EQ(ReadWholeFile(path), bytes);
    EXPECT_TRUE(messages.empty()) << messages.front();
}

TEST_F(TransferWindowTest, LogCaptureFromTheCommandLineBeforeTheSettingsFile) {
    const std::string path = file("line.log");
    startWindow({"kestrel", "--capture", path, file("rig.kses")});
    ASSERT_TRUE(dlg->IsCapturing());
    // The settings file is still the first argument after the option.
    EXPECT_NE(dlg->windowTitle().indexOf("rig.kses"), -1) << dlg->windowTitle().toStdString();
    EXPECT_NE(statusLine().find("capturing into " + path + " (log)"), std::string::npos);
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
    EXPECT_EQ(messages.size(), 1u);
}

TEST_F(TransferWindowTest, AFileThatCannotBeCreatedIsNamedInTheMessage) {
    startWindow();
    dialogPath = QStringLiteral("/nonexistent-dir/line.bin");
    captureItem()->trigger();
    EXPECT_FALSE(dlg->IsCapturing());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages.front(),
              "Capture Error: Cannot capture to \"/nonexistent-dir/line.bin\": "
              "No such file or directory.");
    EXPECT_EQ(captureItem()->text(), "&Capture...");
}

TEST_F(TransferWindowTest, LogHoldsBothDirectionsInOrder) {
    const std::string path = file("both.log");
    startWindow({"kestrel", "--capture", path});
    // Typed keys and keypad codes, while the device sends.
    QTest::keyClicks(dlg->m_terminal, QStringLiteral("at"));
    std::string sent = "at";
    for (const char* code : {"00", "ff", "0d"}) {
        // Digit buttons 1002 to 1017; in hexadecimal two digits send the code.
        for (const char digit : std::string(code))
            dlg->findChild<QPushButton*>(
                   QString::number(1002 + std::stoi(std::string(1, digit), nullptr, 16)))
                ->click();
        sent += static_cast<char>(std::stoi(code, nullptr, 16));
    }
    const std::string answer = EveryValueInRuns().substr(1000, 5000);
    for (size_t at = 0; at < answer.size(); at += 500)
        pty->send(answer.substr(at, 500));
    ASSERT_EQ(received(sent.size()), sent);
    // The window's chain has taken everything the device sent once the pane shows it all.
    ASSERT_TRUE(pumpUntil([&] {
        const auto log = ParseCaptureLog(ReadWholeFile(path));
        return log.received.size() >= answer.size() && log.sent.size() >= sent.size();
    }));
    dlg->StopCapture();
    const auto log = ParseCaptureLog(ReadWholeFile(path));
    EXPECT_EQ(log.problem, "");
    EXPECT_EQ(std::string(log.received.begin(), log.received.end()), answer);
    EXPECT_EQ(std::string(log.sent.begin(), log.sent.end()), sent);
    int64_t previous = 0;
    for (const auto& e : log.entries) {
        EXPECT_GE(e.usec, previous) << "a time stamp went back";
        previous = e.usec;
    }
}

TEST_F(TransferWindowTest, ClosingKestrelEndsTheCaptureWithEveryByteInTheFile) {
    const std::string path = file("to-the-end.bin");
    const std::string bytes = EveryValueInRuns();
    CTerminalApp app;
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
    EXPECT_EQ(ReadWholeFile(path), bytes + "END!");
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
