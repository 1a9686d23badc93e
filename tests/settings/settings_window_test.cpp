// SPDX-License-Identifier: MIT
// The File commands on the real main window, headless, with pseudo-terminals as COM1 and COM3:
// opening a file moves the panel and the line, saving writes the file byte for byte, and a save
// that fails says so and keeps the old file.
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dcb_bytes.h"
#include "dcb_compose.h"
#include "dialog_services.h"
#include "event_pump.h"
#include "line_readback.h"
#include "port_list.h"
#include "pty_pair.h"
#include "settings_format.h"
#include "settings_test_support.h"
#include "terminal_dlg.h"
#include "terminal_view.h"

using namespace std::chrono_literals;
using settings_test::Fixture;
using settings_test::ReadBytes;
using settings_test::TempDir;
using settings_test::WriteBytes;
using testing_support::PtyPair;
using testing_support::pumpUntil;

namespace {

uint32_t Selected(const QComboBox* list) {
    return list->currentData().toUInt();
}

struct Message {
    std::string text, caption;
    uint32_t type;
};

class FileCommands : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TTYLINE_DEVICE_DIR", m_dir.path().c_str(), 1);
        m_com1.mapAsPort(1);
        m_com3.mapAsPort(3);
        g_slowTransmission.store(0);
        SetMessageBoxHook([this](const QString& text, const QString& caption, uint32_t type) {
            m_messages.push_back({text.toStdString(), caption.toStdString(), type});
            return IDOK;
        });
        SetFileDialogHook([this](FileDialogKind kind, const QString& name) {
            m_dialogs.push_back({kind, name.toStdString()});
            return QString::fromStdString(m_answer);
        });
        m_oldCwd = std::filesystem::current_path();
        std::filesystem::current_path(m_dir.path());
    }
    void TearDown() override {
        if (m_dlg)
            m_dlg->m_terminal->GoOffLine(true);
        m_dlg.reset();
        SetMessageBoxHook({});
        SetFileDialogHook({});
        g_slowTransmission.store(0);
        std::filesystem::current_path(m_oldCwd);
    }

    void Start(std::vector<std::string> args = {"kestrel"}) {
        m_dlg = std::make_unique<CTerminalDlg>();
        m_dlg->m_args = std::move(args);
        m_dlg->OnInitDialog();
        m_dlg->show();
    }

    CTerminalView& View() { return *m_dlg->m_terminal; }
    std::string Title() { return m_dlg->windowTitle().toStdString(); }
    std::string PaneText() {
        View().SetSel(0, -1);
        return View().GetSelText();
    }

    // Bytes the terminal sends reach the device on the port it is on.
    bool LineReaches(PtyPair& device) {
        View().SendByte('Z');
        return device.receive(1, 10s) == std::vector<uint8_t>{'Z'};
    }

    TempDir m_dir;
    PtyPair m_com1, m_com3;
    std::unique_ptr<CTerminalDlg> m_dlg;
    std::vector<Message> m_messages;
    std::vector<std::pair<FileDialogKind, std::string>> m_dialogs;
    std::string m_answer;  // what the file dialog answers; empty is Cancel
    std::filesystem::path m_oldCwd;
};

// Every value away from the defaults: COM3, 19200 baud, XON/XOFF, odd parity, 7 data bits, two
// stop bits, characters and codes in octal, echo on, no backspace, slow transmission.
TerminalSettings Changed() {
    TerminalSettings s;
    s.nDisplayMode = MODE_CHARACTERS_AND_ASCII;
    s.chBase = 'o';
    s.bLocalEcho = 1;
    s.bCanBackspace = 0;
    s.nPortNumber = 3;
    s.dcb = DcbBytes(ComposeDcb(19200, IO_FLOW_SOFTWARE, ODDPARITY, 7, TWOSTOPBITS));
    s.nSlowTransmission = 1;
    return s;
}

TEST_F(FileCommands, OpenMovesThePanelAndTheLine) {
    Start();
    ASSERT_TRUE(LineReaches(m_com1));
    m_dlg->AddDigit(4, false);  // a short hexadecimal entry on the keypad
    m_answer = m_dir / "changed.kses";
    WriteBytes(m_answer, FormatSettings(Changed()));
    m_dlg->OnFileOpen();

    ASSERT_EQ(m_dialogs.size(), 1u);
    EXPECT_EQ(m_dialogs[0].first, FileDialogKind::Open);
    EXPECT_EQ(m_dialogs[0].second, "");
    EXPECT_EQ(Selected(m_dlg->m_cboDisplayMode), MODE_CHARACTERS_AND_ASCII);
    EXPECT_EQ(Selected(m_dlg->m_cboBase), uint32_t{'o'});
    EXPECT_TRUE(m_dlg->m_chkLocalEcho->isChecked());
    EXPECT_FALSE(m_dlg->m_chkCanBackspace->isChecked());
    EXPECT_EQ(Selected(m_dlg->m_cboPort), 3u);
    EXPECT_EQ(Selected(m_dlg->m_cboBaudRate), 19200u);
    EXPECT_EQ(Selected(m_dlg->m_cboFlowControl), uint32_t{IO_FLOW_SOFTWARE});
    EXPECT_EQ(Selected(m_dlg->m_cboParity), uint32_t{ODDPARITY});
    EXPECT_EQ(Selected(m_dlg->m_cboDataBits), 7u);
    EXPECT_EQ(Selected(m_dlg->m_cboStopBits), uint32_t{TWOSTOPBITS});
    EXPECT_TRUE(m_dlg->m_chkSlowTransmission->isChecked());
    EXPECT_EQ(g_slowTransmission.load(), 1);
    EXPECT_TRUE(m_dlg->m_chkOnLine->isChecked());
    EXPECT_EQ(Title(), "Kestrel - [" + m_answer + "]");
    // Another base from a file leaves the keypad's entry as keyed in.
    EXPECT_EQ(m_dlg->m_strEntry, "4");

    // The line itself: the device on COM3 sees the file's settings and the terminal's bytes.
    // (A pseudo-terminal keeps 8 data bits and no parity whatever it is asked.)
    const testing_support::LineReadback line = testing_support::ReadLineSettings(m_com3.master());
    ASSERT_TRUE(line.ok);
    EXPECT_EQ(line.baudRate, 19200u);
    EXPECT_TRUE(line.xonXoff);
    EXPECT_FALSE(line.rtsCts);
    EXPECT_TRUE(LineReaches(m_com3));
    m_com3.send("A");
    EXPECT_TRUE(pumpUntil([&] { return PaneText().find("A{101}") != std::string::npos; }))
        << PaneText();
    EXPECT_EQ(m_messages.size(), 0u);
}

TEST_F(FileCommands, SaveAfterAStartWithoutFileWritesUntitledWithoutADialog) {
    Start();
    EXPECT_EQ(Title(), "Kestrel - [Untitled.kses]");
    m_dlg->OnFileSave();
    EXPECT_TRUE(m_dialogs.empty());
    EXPECT_TRUE(m_messages.empty());
    EXPECT_EQ(ReadBytes(m_dir / "Untitled.kses"), Fixture("defaults.kses"));
}

TEST_F(FileCommands, StartUpReadsTheFileOnTheCommandLine) {
    const std::string path = m_dir / "my settings.kses";
    WriteBytes(path, FormatSettings(Changed()));
    Start({"kestrel", path});
    EXPECT_EQ(Title(), "Kestrel - [" + path + "]");
    EXPECT_EQ(View().m_nPortNumber, 3);
    EXPECT_TRUE(View().m_bOnLine);
    EXPECT_TRUE(LineReaches(m_com3));
    m_answer = m_dir / "again.kses";
    m_dlg->OnFileSaveAs();
    EXPECT_EQ(ReadBytes(m_answer), ReadBytes(path));
}

// The name is the first argument as the process received it: a quote in it is part of the
// name, so Save writes the file that was read and nothing beside it.
TEST_F(FileCommands, NameWithAQuoteIsReadAndSavedAsGiven) {
    const std::string path = m_dir / "rig\"1.kses";
    WriteBytes(path, FormatSettings(Changed()));
    Start({"kestrel", path, "ignored.kses"});
    EXPECT_EQ(Title(), "Kestrel - [" + path + "]");
    EXPECT_EQ(View().m_nPortNumber, 3);
    m_dlg->m_chkLocalEcho->click();
    m_dlg->OnFileSave();
    TerminalSettings saved = Changed();
    saved.bLocalEcho = 0;
    EXPECT_EQ(ReadBytes(path), FormatSettings(saved));
    EXPECT_TRUE(m_messages.empty());
    EXPECT_EQ(m_dir.entries(), std::vector<std::string>{"rig\"1.kses"});
}

// The real file dialogs: a name typed without a dot opens that very file, and is saved with the
// settings files' extension.
TEST_F(FileCommands, TypedNameWithoutADotOpensAsItIsAndSavesAsKses) {
    SetFileDialogHook({});
    Start();
    WriteBytes(m_dir / "plainname", FormatSettings(Changed()));
    WriteBytes(m_dir / "plainname.kses", Fixture("defaults.kses"));
    const auto typeIntoTheDialog = [this](const QString& name) {
        QTimer::singleShot(0, [this, name] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            // Typed once the dialog has listed the folder: a listing that arrives later would
            // put the selected file's name back into the line.
            auto* model = dialog->findChild<QFileSystemModel*>();
            ASSERT_NE(model, nullptr);
            const QString dir = QString::fromStdString(m_dir.path().string());
            EXPECT_TRUE(pumpUntil([&] { return model->rowCount(model->index(dir)) > 0; }, 10s));
            testing_support::pumpFor(50ms);
            auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            edit->setFocus();
            edit->setText(name);
            // Should the dialog refuse the name, its message and then itself are closed.
            // (The dialog as the context: the check is dropped once the dialog is gone.)
            QTimer::singleShot(500, dialog, [dialog] {
                while (dialog->isVisible()) {
                    QWidget* w = QApplication::activeModalWidget();
                    if (!w)
                        break;
                    std::string texts = w->windowTitle().toStdString();
                    for (const QLabel* label : w->findChildren<QLabel*>())
                        texts += " | " + label->text().toStdString();
                    ADD_FAILURE() << "the dialog asked: " << texts;
                    w->close();
                }
            });
            static_cast<QDialog*>(dialog)->accept();
        });
    };
    typeIntoTheDialog(QStringLiteral("plainname"));
    m_dlg->OnFileOpen();
    EXPECT_EQ(Title(), "Kestrel - [" + (m_dir / "plainname") + "]");
    EXPECT_EQ(View().m_nPortNumber, 3);

    typeIntoTheDialog(QStringLiteral("fresh"));
    m_dlg->OnFileSaveAs();
    EXPECT_EQ(Title(), "Kestrel - [" + (m_dir / "fresh.kses") + "]");
    EXPECT_EQ(ReadBytes(m_dir / "fresh.kses"), FormatSettings(Changed()));
}

// Files written by hand, named at start-up: what a file leaves out keeps the start-up default
// (the DCB too), and flags of 2 or more come back as the file wrote them.
TEST_F(FileCommands, HandWrittenFilesKeepWhatTheyDoNotNameAndTheirValues) {
    struct Case {
        const char* name;
        std::string text;
        void (*expect)(TerminalSettings&);
    };
    const Case cases[] = {
        {"display mode only", "[DisplayMode]\r\nMode=0d\r\n",
         [](TerminalSettings& s) { s.nDisplayMode = MODE_CHARACTERS_AND_ASCII; }},
        {"32-bit flags", "[DisplayMode]\nEcho=100\nBackspace=ffffffff\n",
         [](TerminalSettings& s) {
             s.bLocalEcho = 0x100;
             s.bCanBackspace = 0xFFFFFFFF;
         }},
    };
    for (const Case& c : cases) {
        const std::string path = m_dir / "hand.kses";
        WriteBytes(path, c.text);
        Start({"kestrel", path});
        TerminalSettings expected;
        expected.dcb = DcbBytes(ComposeDcb(9600, 0, 0, 8, 0));
        c.expect(expected);
        EXPECT_TRUE(LineReaches(m_com1)) << c.name;
        EXPECT_EQ(m_dlg->m_chkLocalEcho->isChecked(), expected.bLocalEcho != 0) << c.name;
        m_dlg->OnFileSave();
        EXPECT_EQ(ReadBytes(path), FormatSettings(expected)) << c.name;
        m_dlg->m_terminal->GoOffLine(true);
    }
    // The check box turns a flag of any value off, and on again as 1.
    m_dlg->m_chkLocalEcho->click();
    EXPECT_EQ(View().m_bLocalEcho, 0u);
    m_dlg->m_chkLocalEcho->click();
    EXPECT_EQ(View().m_bLocalEcho, 1u);
    EXPECT_TRUE(m_messages.empty());
}

// Whatever a file holds, the window writes it back byte for byte: every DCB byte, also those
// the panel cannot show and those the line refuses (the terminal then stays off line).
TEST_F(FileCommands, RandomFilesSurviveOpenAndSaveAs) {
    Start();
    std::mt19937 random(1222);
    for (int round = 0; round < 12; ++round) {
        TerminalSettings s = Changed();
        for (uint8_t& b : s.dcb)
            b = static_cast<uint8_t>(random());
        s.nPortNumber = round % 2 ? 1 : 3;
        s.nSlowTransmission = static_cast<uint8_t>(round % 2);
        s.nDisplayMode = static_cast<uint8_t>(random());
        m_answer = m_dir / "in.kses";
        WriteBytes(m_answer, FormatSettings(s));
        m_dlg->OnFileOpen();
        EXPECT_EQ(DcbBytes(View().m_portDcb), s.dcb);
        EXPECT_FALSE(View().SettingsChanged());
        m_answer = m_dir / "out.kses";
        m_dlg->OnFileSaveAs();
        ASSERT_EQ(ReadBytes(m_dir / "out.kses"), ReadBytes(m_dir / "in.kses")) << round;
    }
    EXPECT_TRUE(m_messages.empty());
}

TEST_F(FileCommands, UnreadableOrBrokenFiles) {
    Start();
    // A file that cannot be opened changes nothing and shows nothing; the title names it.
    m_answer = m_dir / "missing.kses";
    m_dlg->OnFileOpen();
    EXPECT_EQ(Title(), "Kestrel - [" + m_answer + "]");
    EXPECT_EQ(View().m_nDisplayMode, MODE_PRINTABLE_OR_AUTO_ASCII);
    EXPECT_TRUE(LineReaches(m_com1));

    // A file that breaks off (a line past the limit): its display settings stay, its port not.
    m_answer = m_dir / "broken.kses";
    WriteBytes(m_answer, "[DisplayMode]\r\nMode=01\r\n[Comms]\r\nPort=03\r\nDCB=" +
                             std::string(100000, '0') + "\r\n");
    m_dlg->OnFileOpen();
    EXPECT_EQ(View().m_nDisplayMode, MODE_ASCII_ONLY);
    EXPECT_EQ(Selected(m_dlg->m_cboDisplayMode), MODE_ASCII_ONLY);
    EXPECT_EQ(View().m_nPortNumber, 1);
    EXPECT_EQ(Title(), "Kestrel - [" + m_answer + "*]");
    EXPECT_TRUE(LineReaches(m_com1));
    EXPECT_TRUE(m_messages.empty());

    // Cancel changes nothing.
    m_answer.clear();
    m_dlg->OnFileOpen();
    EXPECT_EQ(Title(), "Kestrel - [" + (m_dir / "broken.kses") + "*]");
}

// A write that fails part-way, as on a full disk, and a folder no file can be made in.
TEST_F(FileCommands, FailedSavesSaySoAndKeepTheOldFile) {
    const std::string path = m_dir / "keep.kses";
    WriteBytes(path, FormatSettings(Changed()));
    Start({"kestrel", path});
    m_dlg->m_chkLocalEcho->click();
    ASSERT_TRUE(View().SettingsChanged());

    {
        settings_test::FileSizeLimit limit(100);
        m_dlg->OnFileSave();
    }

    m_answer = "/proc/kestrel-settings.kses";
    m_dlg->OnFileSaveAs();

    ASSERT_EQ(m_messages.size(), 2u);
    for (const Message& m : m_messages) {
        EXPECT_EQ(m.text, "File Not Saved!");
        EXPECT_EQ(m.caption, "File Error");
        EXPECT_EQ(m.type, MB_ICONEXCLAMATION);
    }
    EXPECT_EQ(ReadBytes(path), FormatSettings(Changed()));
    EXPECT_TRUE(View().SettingsChanged());
    EXPECT_EQ(Title(), "Kestrel - [" + m_answer + "*]");
    EXPECT_EQ(m_dir.entries(), std::vector<std::string>{"keep.kses"});
}

TEST_F(FileCommands, ExitStepsSaveAsWrites) {
    Start();
    m_dlg->m_chkLocalEcho->click();
    m_answer = m_dir / "on exit.kses";
    m_dlg->OnCancel();
    ASSERT_EQ(m_dialogs.size(), 1u);
    EXPECT_EQ(m_dialogs[0].first, FileDialogKind::SaveAs);
    EXPECT_EQ(m_dialogs[0].second, "Untitled.kses");
    TerminalSettings expected;
    expected.dcb = DcbBytes(ComposeDcb(9600, 0, 0, 8, 0));
    expected.bLocalEcho = 1;
    EXPECT_EQ(ReadBytes(m_answer), FormatSettings(expected));
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
