// SPDX-License-Identifier: MIT
// The real view and pane against a pseudo-terminal: the receive chain, typing, the line's
// state, line errors, Copy, Paste and the page commands.
#include <QApplication>
#include <QClipboard>
#include <QEventLoop>
#include <QMimeData>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dialog_services.h"
#include "event_pump.h"
#include "line_errors.h"
#include "line_writer.h"
#include "paste_thread.h"
#include "pty_pair.h"
#include "terminal_view.h"
#include "window_services.h"

using namespace std::chrono_literals;
using testing_support::paneText;
using testing_support::PtyPair;
using testing_support::pumpFor;
using testing_support::pumpUntil;

namespace {

constexpr int kPort = 7;

std::string hex2(uint8_t b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x", b);
    return buf;
}

// The text a byte gives with m_bCanBackspace off, computed here from the rendering rules.
std::string expectedCell(uint8_t b, uint8_t mode, char base) {
    auto code = [&] {
        char buf[16];
        switch (base) {
            case 'b': {
                std::string s = "{";
                for (int i = 7; i >= 0; --i) {
                    s += ((b >> i) & 1) ? '1' : '0';
                    if (i == 4)
                        s += ' ';
                }
                return s + "}";
            }
            case 'o':
                std::snprintf(buf, sizeof buf, "{%03o}", b);
                return std::string(buf);
            case 'u':
                std::snprintf(buf, sizeof buf, "{%03u}", b);
                return std::string(buf);
            default:
                return "{" + hex2(b) + "}";
        }
    };
    const bool printable = (b >= 32 && b <= 126) || b == 9 || b == 10 || b == 13;
    const std::string ch(1, b == 0 ? ' ' : static_cast<char>(b));
    switch (mode) {
        case MODE_ASCII_ONLY:
            return code();
        case MODE_CHARACTERS_ONLY:
            return ch;
        case MODE_PRINTABLE_ONLY:
            return printable ? ch : std::string();
        case MODE_CHARACTERS_AND_ASCII:
            return ch + code();
        case MODE_PRINTABLE_OR_AUTO_ASCII:
            return printable ? ch : code();
        default:
            return {};
    }
}

void typeKey(CTerminalView& view, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier,
             const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(&view, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods, text);
    QApplication::sendEvent(&view, &release);
}

class ViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        pty = std::make_unique<PtyPair>();
        pty->mapAsPort(kPort);
        view = std::make_unique<CTerminalView>();
        view->resize(640, 400);
        view->show();
        g_commErrors.store(0);
        g_slowTransmission.store(0);
    }
    void TearDown() override {
        g_slowTransmission.store(0);
        view->GoOffLine(true);
        view.reset();
        pty.reset();
    }
    void goOnLine(uint32_t baud = 115200) {
        view->GoOnLineWithSettings(kPort, baud, 0, 0, 8, 0);
        ASSERT_TRUE(view->m_bOnLine);
    }
    // Sends bytes and waits until the pane's text has grown by `cells` characters.
    void sendAndWait(const std::string& bytes, int64_t cells) {
        const int64_t target = view->m_nTextEnd + cells;
        pty->send(bytes);
        ASSERT_TRUE(pumpUntil([&] { return view->m_nTextEnd >= target; }))
            << view->m_nTextEnd << " of " << target;
    }
    std::vector<uint8_t> drain(size_t count, std::chrono::milliseconds limit = 30s) {
        return testing_support::drainWhilePumping(*pty, count, limit);
    }
    // Fills the line through a slave descriptor of the test's own until it has taken nothing
    // for a while (the kernel makes room once more as it moves the bytes towards the master),
    // so that the view's next write meets a held line. Returns the bytes written.
    size_t fillLine() {
        const int filler = pty->slave();
        fcntl(filler, F_SETFL, fcntl(filler, F_GETFL) | O_NONBLOCK);
        size_t filled = 0;
        const std::string block(512, '.');
        for (;;) {
            // Blocks while they go in, then single bytes into the room left: a terminal takes
            // a byte where it refuses a block.
            size_t now = 0;
            for (size_t size : {block.size(), size_t{1}}) {
                for (ssize_t n; (n = write(filler, block.data(), size)) > 0;)
                    now += static_cast<size_t>(n);
            }
            if (now == 0 && filled != 0)
                return filled;
            filled += now;
            std::this_thread::sleep_for(200ms);
        }
    }
    // The paste has posted its last byte, the pane has handed every one to the writer, and the
    // writer has done with them.
    bool allSent(const CPasteThread& paste) const {
        return !paste.IsRunning() && PendingMessageCount(view->GetSafeHwnd(), WM_CHAR) == 0 &&
               view->LineWriter().Pending() == 0;
    }
    // On the clipboard: printable bytes, '~' and '.' left out, `more` than the writer's queue
    // holds, so that a paste into a held line has to wait for it.
    static std::string pasteLargerThanTheQueue(size_t more = 600) {
        std::string text;
        for (size_t i = 0; i < CLineWriter::kCapacity + more; ++i)
            text += static_cast<char>('/' + (i * 7 + i / 79) % 79);
        QGuiApplication::clipboard()->setText(
            QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
        return text;
    }

    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<CTerminalView> view;
};

}  // namespace

struct StreamCase {
    const char* name;
    uint8_t mode;
    char base;
    size_t size;
    bool withoutCr;  // a carriage return in mode 15 moves the caret back: kept out of the stream
};

class ReceivedStream : public ViewTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(ReceivedStream, AppearsRenderedInOrderNoneLostOrDoubled) {
    const StreamCase& c = GetParam();
    view->m_nDisplayMode = c.mode;
    view->m_chBase = c.base;
    view->m_bCanBackspace = false;
    ASSERT_NO_FATAL_FAILURE(goOnLine());

    std::mt19937 random(1234);
    std::string bytes(c.size, '\0');
    std::string expected;
    for (char& b : bytes) {
        do
            b = static_cast<char>(random() & 0xFF);
        while (c.withoutCr && b == '\r');
        expected += expectedCell(static_cast<uint8_t>(b), c.mode, c.base);
    }
    // The device side writes until all is taken or the test gives up, so that a stalled
    // chain fails the test instead of leaving the writer blocked on a full line.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (size_t done = 0; done < bytes.size() && !stop;) {
            const ssize_t n = write(pty->master(), bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else {
                pollfd p{pty->master(), POLLOUT, 0};
                poll(&p, 1, 100);
            }
        }
    });
    const bool done =
        pumpUntil([&] { return view->m_nTextEnd >= static_cast<int64_t>(expected.size()); }, 180s);
    stop = true;
    feeder.join();
    ASSERT_TRUE(done) << view->m_nTextEnd << " of " << expected.size();
    pumpFor(150ms);  // nothing doubled arrives late
    const std::string text = paneText(*view);
    ASSERT_EQ(text.size(), expected.size());
    const auto mismatch = std::mismatch(text.begin(), text.end(), expected.begin());
    EXPECT_TRUE(mismatch.first == text.end())
        << "first difference at " << (mismatch.first - text.begin());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReceivedStream,
    ::testing::Values(
        StreamCase{"AutoAsciiHexOneMegabyte", MODE_PRINTABLE_OR_AUTO_ASCII, 'x', 1u << 20, true},
        StreamCase{"CharactersAndAsciiHex", MODE_CHARACTERS_AND_ASCII, 'x', 1u << 17, false},
        StreamCase{"AsciiOnlyBinary", MODE_ASCII_ONLY, 'b', 1u << 16, false},
        StreamCase{"CharactersOnlyDecimal", MODE_CHARACTERS_ONLY, 'u', 1u << 16, false},
        StreamCase{"PrintableOnlyOctal", MODE_PRINTABLE_ONLY, 'o', 1u << 16, false}),
    [](const ::testing::TestParamInfo<StreamCase>& row) { return std::string(row.param.name); });

// A read that brings a burst renders exactly what its bytes render one at a time, whatever the
// burst's size: text, colours and the line model, with carriage returns, backspaces (handled)
// and line feeds in every display mode and base. Over the table the bursts take every size
// from 1 to the bound: row i of n takes the sizes i + 1, i + 1 + n, i + 1 + 2n and so on.
TEST(ReceivedBursts, RenderAsTheSameBytesOneByOne) {
    struct Row {
        uint8_t mode;
        char base;
    };
    std::vector<Row> rows;
    for (uint8_t mode : {MODE_ASCII_ONLY, MODE_CHARACTERS_ONLY, MODE_PRINTABLE_ONLY,
                         MODE_CHARACTERS_AND_ASCII, MODE_PRINTABLE_OR_AUTO_ASCII})
        for (char base : {'b', 'o', 'u', 'x'})
            rows.push_back({mode, base});
    std::mt19937 random(2024);
    auto colours = [](CTerminalView& v) {
        std::string out;
        for (int64_t p = 0; p < v.m_nTextEnd; ++p)
            out += v.ColorAt(p) == QColor(Qt::red) ? 'r' : 'k';
        return out;
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(testing::Message()
                     << "mode " << int(rows[i].mode) << " base " << rows[i].base);
        CTerminalView bursts, single;
        for (CTerminalView* v : {&bursts, &single}) {
            v->resize(640, 400);
            v->m_nDisplayMode = rows[i].mode;
            v->m_chBase = rows[i].base;
        }
        for (uint32_t size = uint32_t(i) + 1; size <= CTerminalView::kReadBound;
             size += uint32_t(rows.size())) {
            std::vector<uint8_t> burst(size);
            for (uint8_t& b : burst) {
                const unsigned r = random() % 16;
                b = r == 0 ? '\r' : r == 1 ? '\b' : r == 2 ? '\n' : static_cast<uint8_t>(random());
            }
            ASSERT_TRUE(
                CTerminalView::PostReceivedBytes(bursts.GetSafeHwnd(), burst.data(), size, 0));
            QCoreApplication::sendPostedEvents(&bursts, WindowWakeEventType());
            for (uint8_t b : burst)
                single.RenderByte(b);
            ASSERT_EQ(bursts.m_nTextEnd, single.m_nTextEnd) << "after a burst of " << size;
        }
        EXPECT_EQ(paneText(bursts), paneText(single));
        EXPECT_EQ(colours(bursts), colours(single));
        EXPECT_EQ(bursts.m_nBackCount, single.m_nBackCount);
        TextPane::Pos burstStart = 0, burstEnd = 0, singleStart = 0, singleEnd = 0;
        bursts.GetSel(burstStart, burstEnd);
        single.GetSel(singleStart, singleEnd);
        EXPECT_EQ(burstStart, singleStart);
        EXPECT_EQ(burstEnd, singleEnd);
    }
}

TEST_F(ViewTest, TypedKeysGoOutAsBytesAndEchoLikeReceivedBytes) {
    view->m_bLocalEcho = true;
    view->m_bCanBackspace = false;
    ASSERT_NO_FATAL_FAILURE(goOnLine());
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));

    typeKey(*view, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    typeKey(*view, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    typeKey(*view, Qt::Key_Backspace, Qt::NoModifier, QStringLiteral("\b"));
    typeKey(*view, Qt::Key_Tab, Qt::NoModifier, QStringLiteral("\t"));
    typeKey(*view, Qt::Key_Escape, Qt::NoModifier, QStringLiteral("\x1b"));
    typeKey(*view, Qt::Key_C, Qt::ControlModifier, QStringLiteral("\x03"));
    typeKey(*view, Qt::Key_Z, Qt::ControlModifier);
    typeKey(*view, Qt::Key_Eacute, Qt::NoModifier, QString::fromUtf8("\xc3\xa9"));
    typeKey(*view, Qt::Key_Left);
    typeKey(*view, Qt::Key_Delete, Qt::NoModifier, QStringLiteral("\x7f"));
    typeKey(*view, Qt::Key_F, Qt::AltModifier, QStringLiteral("f"));
    QTest::keyClick(view.get(), Qt::Key_B);

    const std::string sent =
        "a\r\b\t\x1b\x03\x1a\xc3\xa9"
        "b";
    const auto got = drain(sent.size());
    EXPECT_EQ(std::string(got.begin(), got.end()), sent);
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QStringLiteral("before"));  // Ctrl+C copies nothing
    const std::string echoed = paneText(*view);

    // The same bytes received render the same text.
    view->GoOffLine(true);
    CTerminalView other;
    other.resize(640, 400);
    other.show();
    other.m_bCanBackspace = false;
    other.GoOnLineWithSettings(kPort, 115200, 0, 0, 8, 0);
    ASSERT_TRUE(other.m_bOnLine);
    pty->send(sent);
    ASSERT_TRUE(pumpUntil([&] { return other.m_nTextEnd >= static_cast<int64_t>(echoed.size()); }));
    EXPECT_EQ(paneText(other), echoed);
    other.GoOffLine(true);
}

TEST_F(ViewTest, OffLineTypingSendsAndShowsNothing) {
    view->m_bLocalEcho = true;
    typeKey(*view, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    view->SendByte('k');
    EXPECT_TRUE(pty->receive(1, 200ms).empty());
    EXPECT_EQ(paneText(*view), "");
    EXPECT_EQ(view->m_nTextEnd, 0);
}

TEST_F(ViewTest, FailedOpenKeepsTheSettingsAndEndsTheChainAtOnce) {
    view->GoOnLineWithSettings(250, 19200, 1, 2, 7, 2);  // COM250 has no device
    EXPECT_FALSE(view->m_bOnLine);
    EXPECT_EQ(view->m_nPortNumber, 250);
    EXPECT_EQ(view->m_portDcb.BaudRate, 19200u);
    EXPECT_EQ(view->GetFlowControl(), 1);
    EXPECT_EQ(PendingMessageCount(view->GetSafeHwnd(), WM_SERIAL_RECEIVE), 1u);
    // Handled off line, the message asks for no read: nothing follows it.
    EXPECT_TRUE(pumpUntil(
        [&] { return PendingMessageCount(view->GetSafeHwnd(), WM_SERIAL_RECEIVE) == 0; }));
    pumpFor(300ms);
    EXPECT_EQ(PendingMessageCount(view->GetSafeHwnd(), WM_SERIAL_RECEIVE), 0u);
}

// One chain is one message at a time: queued, or its read in ttyline, never both. A second
// chain would show as a second message.
TEST_F(ViewTest, TwoQuickLineChangesLeaveExactlyOneChain) {
    const HWND h = view->GetSafeHwnd();
    ASSERT_NO_FATAL_FAILURE(goOnLine(9600));
    pumpFor(50ms);
    view->GoOnLineWithSettings(kPort, 19200, 0, 0, 8, 0);
    view->GoOnLineWithSettings(kPort, 38400, 2, 0, 8, 0);
    ASSERT_TRUE(view->m_bOnLine);
    EXPECT_EQ(view->GetFlowControl(), 2);
    // The old chains' messages are gone and the new chain's first one waits.
    EXPECT_EQ(PendingMessageCount(h, WM_SERIAL_RECEIVE), 1u);

    size_t most = 0;
    auto turnUntil = [&](const std::function<bool()>& done) {
        return pumpUntil([&] {
            most = std::max(most, PendingMessageCount(h, WM_SERIAL_RECEIVE));
            return done();
        });
    };
    pty->send("hello");
    ASSERT_TRUE(turnUntil([&] { return view->m_nTextEnd >= 5; }));
    const auto idle = std::chrono::steady_clock::now() + 350ms;  // several empty reads
    turnUntil([&] { return std::chrono::steady_clock::now() >= idle; });
    pty->send("!");
    ASSERT_TRUE(turnUntil([&] { return view->m_nTextEnd >= 6; }));
    EXPECT_LE(most, 1u);
    EXPECT_EQ(paneText(*view), "hello!");

    // Left alone, the chain parks as one message once its read has ended; no request is then
    // outstanding, so going off line leaves exactly that message. (Off line at any other
    // moment may end a read that the reader has not taken up yet, without its callback.)
    ASSERT_TRUE(testing_support::waitFor(
        [&] { return PendingMessageCount(h, WM_SERIAL_RECEIVE) >= 1; }, 30s));
    EXPECT_FALSE(view->GoOffLine(true));
    EXPECT_EQ(PendingMessageCount(h, WM_SERIAL_RECEIVE), 1u);
    pumpUntil([&] { return PendingMessageCount(h, WM_SERIAL_RECEIVE) == 0; });
    EXPECT_EQ(paneText(*view), "hello!");
}

TEST_F(ViewTest, ThePurgeDropsAByteStillQueuedFromTheOldLine) {
    ASSERT_NO_FATAL_FAILURE(goOnLine());
    sendAndWait("A", 1);
    const HWND h = view->GetSafeHwnd();
    char purged = 0;
    for (char b = 'a'; b <= 'z' && !purged; ++b) {
        pty->send(std::string(1, b));
        // Events are not handled here, so the chain stops at the first message it posts.
        for (int turn = 0; turn < 50 && !purged; ++turn) {
            ASSERT_TRUE(testing_support::waitFor([&] { return !PendingMessages(h).empty(); }));
            const WindowMessage m = PendingMessages(h).front();
            if (m.lParam == 1 && m.wParam == static_cast<uint8_t>(b)) {
                purged = b;
            } else {
                QApplication::processEvents();  // an empty read: let the chain turn once more
                if (paneText(*view).find(b) != std::string::npos)
                    break;
            }
        }
    }
    ASSERT_NE(purged, 0);
    view->GoOnLineWithSettings(kPort, 57600, 0, 0, 8, 0);
    ASSERT_TRUE(view->m_bOnLine);
    const int64_t before = view->m_nTextEnd;
    sendAndWait("Z", 1);
    EXPECT_EQ(view->m_nTextEnd, before + 1);
    const std::string text = paneText(*view);
    EXPECT_EQ(text.find(purged), std::string::npos) << text;
    EXPECT_EQ(text.back(), 'Z');
}

struct SettingCase {
    const char* name;
    std::function<void(CTerminalView&)> change;
    bool counts;
};

class SettingsSnapshot : public ViewTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SettingsSnapshot, FollowsEachSettingAndClearsOnSnapshot) {
    view->m_portDcb = {};
    view->m_portDcb.BaudRate = 9600;
    view->SnapshotSettings();
    EXPECT_FALSE(view->SettingsChanged());
    GetParam().change(*view);
    EXPECT_EQ(view->SettingsChanged(), GetParam().counts);
    view->SnapshotSettings();
    EXPECT_FALSE(view->SettingsChanged());
}

INSTANTIATE_TEST_SUITE_P(
    Members, SettingsSnapshot,
    ::testing::Values(
        SettingCase{"DisplayMode", [](CTerminalView& v) { v.m_nDisplayMode = 13; }, true},
        SettingCase{"LocalEcho", [](CTerminalView& v) { v.m_bLocalEcho = !v.m_bLocalEcho; }, true},
        SettingCase{"Base", [](CTerminalView& v) { v.m_chBase = 'b'; }, true},
        SettingCase{"PortNumber", [](CTerminalView& v) { v.m_nPortNumber = 9; }, true},
        SettingCase{"CanBackspace",
                    [](CTerminalView& v) { v.m_bCanBackspace = !v.m_bCanBackspace; }, true},
        SettingCase{"BaudRate", [](CTerminalView& v) { v.m_portDcb.BaudRate = 19200; }, true},
        SettingCase{"FlagBit", [](CTerminalView& v) { v.m_portDcb.fOutX = 1; }, true},
        SettingCase{"LastDcbByte", [](CTerminalView& v) { v.m_portDcb.wReserved1 = 0x100; }, true},
        SettingCase{"SlowTransmission", [](CTerminalView&) { g_slowTransmission.store(1); }, true},
        SettingCase{"OnLineIsNoSetting", [](CTerminalView& v) { v.m_bOnLine = !v.m_bOnLine; },
                    false},
        SettingCase{"BackCountIsNoSetting", [](CTerminalView& v) { v.m_nBackCount = 3; }, false}),
    [](const ::testing::TestParamInfo<SettingCase>& row) { return std::string(row.param.name); });

TEST_F(ViewTest, CopyPutsUniformLineBreaksAndKeepsTheColouredText) {
    view->m_nDisplayMode = MODE_CHARACTERS_ONLY;
    for (char c : std::string("A\nB\rC\r\r\rD"))
        view->RenderByte(c);
    view->SetSel(0, -1);
    view->CopyToClipboard();
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->text(), QStringLiteral("A\r\nB\r\nC\r\n\r\nD"));
    EXPECT_TRUE(data->hasHtml());

    // In mode 15 a carriage return writes nothing: the pane holds one line feed per break, and
    // a blank line stays blank on the clipboard.
    view->EraseAll();
    view->m_nDisplayMode = MODE_PRINTABLE_OR_AUTO_ASCII;
    for (char c : std::string("one\r\n\r\ntwo\r\n"))
        view->RenderByte(c);
    view->SetSel(0, -1);
    view->CopyToClipboard();
    EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->text(),
              QStringLiteral("one\r\n\r\ntwo\r\n"));

    view->SetSel(1, 1);
    view->CopyToClipboard();
    EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->text(), QString());
}

TEST_F(ViewTest, PasteOfTwentyKilobytesArrivesWhole) {
    ASSERT_NO_FATAL_FAILURE(goOnLine());
    std::string text;
    std::mt19937 random(99);
    for (int i = 0; i < 20000; ++i)
        text += static_cast<char>(' ' + random() % 95);
    QGuiApplication::clipboard()->setText(
        QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    ASSERT_NE(view->StartPaste(), nullptr);
    const auto got = drain(text.size(), 120s);
    ASSERT_EQ(got.size(), text.size());
    EXPECT_TRUE(std::string(got.begin(), got.end()) == text);
}

TEST_F(ViewTest, SlowPasteSendsAtMostOneBytePerFiftyMillisecondsAndOffLineWaits) {
    ASSERT_NO_FATAL_FAILURE(goOnLine());
    const std::string text = "0123456789abcdefghijklmnopqrstuvwxyz";
    QGuiApplication::clipboard()->setText(QString::fromLatin1(text.c_str()));
    g_slowTransmission.store(1);
    const auto start = std::chrono::steady_clock::now();
    view->StartPaste();
    std::vector<uint8_t> got;
    pumpUntil([&] {
        auto more = pty->receive(64, 5ms);
        got.insert(got.end(), more.begin(), more.end());
        return std::chrono::steady_clock::now() - start >= 500ms;
    });
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(static_cast<double>(got.size()), elapsed / 0.050 + 1.0)
        << got.size() << " in " << elapsed << " s";
    EXPECT_GT(got.size(), 0u);

    // A paste is running: GoOffLine(FALSE) leaves the line open and typing still goes out.
    EXPECT_TRUE(view->GoOffLine(false));
    EXPECT_TRUE(view->m_bOnLine);

    g_slowTransmission.store(0);  // the rest goes out at full speed
    const auto rest = drain(text.size() - got.size(), 10s);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(std::string(got.begin(), got.end()), text);
}

// Slow transmission spaces the bytes on the line, also while the chain's reads wait for input:
// a byte no longer waits behind a read and then goes out right beside the next one.
TEST_F(ViewTest, SlowPasteLeavesNoTwoBytesCloserThanFortyFiveMilliseconds) {
    ASSERT_NO_FATAL_FAILURE(goOnLine());
    const std::string text = "ABCDEFGHIJKLMNOPQRST";
    QGuiApplication::clipboard()->setText(QString::fromLatin1(text.c_str()));
    g_slowTransmission.store(1);
    // The device side notes when each byte arrives; bytes that one read finds together
    // arrived together.
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    std::string received;
    std::atomic<bool> finished{false};
    std::thread watcher([&] {
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (received.size() < text.size() && std::chrono::steady_clock::now() < limit) {
            pollfd p{pty->master(), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[64];
            const ssize_t n = read(pty->master(), buf, sizeof buf);
            if (n <= 0)
                continue;
            const auto now = std::chrono::steady_clock::now();
            arrivals.insert(arrivals.end(), size_t(n), now);
            received.append(buf, size_t(n));
        }
        finished = true;
    });
    // Qt's own loop, which wakes at once for each posted byte (a polling pump would add its
    // own delays to some bytes and not to others).
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (finished)
            loop.quit();
    });
    check.start(100);
    const auto started = std::chrono::steady_clock::now();
    view->StartPaste();
    QTimer::singleShot(40s, &loop, &QEventLoop::quit);
    loop.exec();
    watcher.join();
    EXPECT_EQ(received, text);
    // Every character waits 50 ms before it is posted, so byte k cannot be on the line
    // before (k + 1) * 50 ms have passed, however the threads are scheduled.
    for (size_t k = 0; k < arrivals.size(); ++k) {
        EXPECT_GE(arrivals[k] - started, static_cast<int64_t>(k + 1) * 49ms)
            << "byte " << k << " came early";
    }
    // A byte held back and then sent beside the next one shows as a gap far below 45 ms;
    // the threads of a busy machine may shorten one gap or two by a few milliseconds, held
    // bytes shorten every other one.
    std::vector<size_t> close;
    for (size_t k = 1; k < arrivals.size(); ++k) {
        if (arrivals[k] - arrivals[k - 1] < 45ms)
            close.push_back(k);
    }
    EXPECT_LE(close.size(), 2u) << "bytes closer than 45 ms to the one before: "
                                << ::testing::PrintToString(close);
}

// A paste started while another runs waits for it: each reaches the line whole, in the order
// pasted; going off line does not wait for them.
TEST_F(ViewTest, TwoQuickPastesGoOutWholeAndInOrder) {
    view->m_bLocalEcho = true;
    ASSERT_NO_FATAL_FAILURE(goOnLine());
    auto pasteOf = [](char first, size_t size) {
        std::string text;
        for (size_t i = 0; i < size; ++i)
            text += static_cast<char>(first + static_cast<char>(i % 26));
        QGuiApplication::clipboard()->setText(QString::fromLatin1(text.c_str()));
        return text;
    };
    // Slowly at first, so that both are running at once.
    g_slowTransmission.store(1);
    const std::string lower = pasteOf('a', 400);
    const auto first = view->StartPaste();
    const std::string upper = pasteOf('A', 400);
    view->StartPaste();
    auto got = drain(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(first->IsRunning());
    EXPECT_TRUE(view->GoOffLine(false));  // a paste runs: the line stays open
    EXPECT_TRUE(view->m_bOnLine);
    g_slowTransmission.store(0);
    const auto rest = drain(lower.size() + upper.size() - got.size());
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_TRUE(std::string(got.begin(), got.end()) == lower + upper);
    ASSERT_TRUE(pumpUntil([&] { return paneText(*view).size() == got.size(); }));
    EXPECT_TRUE(paneText(*view) == lower + upper);

    // Off line with waiting does not wait for the pastes, which wait for the line writer: they
    // go on and find the view off line. Every byte echoed went out before the close or is
    // counted as not sent.
    g_slowTransmission.store(1);
    TakeLineReport();
    const int64_t shown = view->m_nTextEnd;
    pasteOf('a', 300);
    view->StartPaste();
    pasteOf('0', 300);
    const auto fourth = view->StartPaste();
    const size_t early = drain(2).size();
    ASSERT_EQ(early, 2u);
    EXPECT_FALSE(view->GoOffLine(true));
    EXPECT_TRUE(fourth->IsRunning());
    g_slowTransmission.store(0);
    ASSERT_TRUE(pumpUntil([&] { return !fourth->IsRunning(); }));
    pumpFor(100ms);
    const size_t late = pty->receive(600, 200ms).size();
    EXPECT_EQ(static_cast<uint64_t>(view->m_nTextEnd - shown),
              early + late + PeekLineReport().closed);
    EXPECT_LT(view->m_nTextEnd - shown, 600);
}

// A device that stops reading: once the pseudo-terminal takes no more, each write waits out its
// time-out and loses its byte. The window goes on handling events meanwhile, a typed key is
// queued behind the paste, and once the device reads again everything arrives in order, except
// exactly the bytes counted as not sent.
TEST_F(ViewTest, OutputHeldByTheDeviceKeepsTheWindowAnsweringAndCountsEveryLostByte) {
    constexpr uint32_t kTimeout = 400;
    view->LineWriter().SetWriteTimeout(kTimeout);
    view->m_bLocalEcho = true;
    view->m_nDisplayMode = MODE_CHARACTERS_ONLY;
    ASSERT_NO_FATAL_FAILURE(goOnLine());
    TakeLineReport();
    std::vector<uint8_t> written;
    std::mutex writtenMutex;
    const int observer = view->LineWriter().AddObserver([&](uint8_t b) {
        std::lock_guard lock(writtenMutex);
        written.push_back(b);
    });

    const size_t filled = fillLine();
    ASSERT_GT(filled, 0u);
    const std::string text = pasteLargerThanTheQueue();
    const auto paste = view->StartPaste();

    // The ticks of a short timer while two writes wait out their whole time-out: a window that
    // waited for the line would see hardly one.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(20);
    ASSERT_TRUE(pumpUntil([] { return PeekLineReport().timedOut >= 1; }, 60s));
    const int ticksAtFirst = ticks;
    typeKey(*view, Qt::Key_AsciiTilde, Qt::NoModifier, QStringLiteral("~"));
    ASSERT_TRUE(pumpUntil([] { return PeekLineReport().timedOut >= 3; }, 60s));
    EXPECT_GE(ticks - ticksAtFirst, 10);
    EXPECT_EQ(g_commErrors.load() & CE_TXFULL, CE_TXFULL);

    // The device reads again.
    std::vector<uint8_t> got = drain(filled, 60s);
    ASSERT_EQ(got.size(), filled);
    got.clear();
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto more = pty->receive(text.size(), 2ms);
            got.insert(got.end(), more.begin(), more.end());
            return allSent(*paste);
        },
        120s));
    const auto rest = pty->receive(text.size(), 300ms);
    got.insert(got.end(), rest.begin(), rest.end());
    view->LineWriter().RemoveObserver(observer);
    const std::string received(got.begin(), got.end());

    const LineReport report = PeekLineReport();
    EXPECT_EQ(report.gone + report.closed, 0u);
    EXPECT_EQ(received.size() + report.timedOut, text.size() + 1);
    EXPECT_TRUE(std::string(written.begin(), written.end()) == received);
    // In order, none doubled: the paste with the lost bytes taken out, the typed key among them.
    size_t at = 0;
    size_t skipped = 0;
    for (char c : received) {
        if (c == '~')
            continue;
        while (at < text.size() && text[at] != c) {
            ++at;
            ++skipped;
        }
        ASSERT_LT(at, text.size()) << "not in the paste's order";
        ++at;
    }
    EXPECT_EQ(skipped + (text.size() - at) + (received.find('~') == std::string::npos ? 1 : 0),
              report.timedOut);
    EXPECT_LE(std::count(received.begin(), received.end(), '~'), 1);
    // The echo shows every byte handed to the line.
    EXPECT_EQ(view->m_nTextEnd, static_cast<int64_t>(text.size() + 1));
}

TEST_F(ViewTest, TypedKeysBeyondTheFullQueueBeepAndAreNotSent) {
    view->LineWriter().SetWriteTimeout(3000);
    view->m_bLocalEcho = true;
    ASSERT_NO_FATAL_FAILURE(goOnLine());
    std::vector<uint32_t> beeps;
    SetMessageBeepHook([&](uint32_t type) { beeps.push_back(type); });
    ASSERT_GT(fillLine(), 0u);
    // Large enough to fill the queue also after the room the kernel makes once more.
    pasteLargerThanTheQueue(20000);
    const auto paste = view->StartPaste();
    // The paste has filled its share of the queue and waits; one byte is in its write.
    const size_t share = CLineWriter::kCapacity - CLineWriter::kTypingRoom;
    ASSERT_TRUE(pumpUntil([&] { return view->LineWriter().Pending() == share + 1; }, 60s))
        << view->LineWriter().Pending() << " pending, " << paste->Posted() << " posted";
    const int64_t shown = view->m_nTextEnd;
    constexpr int kKeys = 1000;
    for (int i = 0; i < kKeys; ++i)
        view->SendByte('~');
    SetMessageBeepHook({});
    // The room kept for typing takes keys; beyond it they beep, and what was refused is not
    // echoed either. (The line may take a byte now and then meanwhile, making room for one
    // more.)
    const auto accepted = kKeys - static_cast<int64_t>(beeps.size());
    EXPECT_GE(accepted, static_cast<int64_t>(CLineWriter::kTypingRoom));
    EXPECT_LT(accepted, kKeys);
    EXPECT_EQ(view->m_nTextEnd - shown, accepted);
    EXPECT_TRUE(paste->IsRunning());
}

// A line change while the device holds its output back: the write that waits is cut short, not
// waited out (its time-out here is a minute), and its byte, like the rest of the paste, goes out
// on the reopened line once the device reads again.
TEST_F(ViewTest, ALineChangeWhileOutputIsHeldNeitherWaitsOutTheWriteNorLosesItsByte) {
    view->LineWriter().SetWriteTimeout(60000);
    ASSERT_NO_FATAL_FAILURE(goOnLine());
    TakeLineReport();
    const size_t filled = fillLine();
    ASSERT_GT(filled, 0u);
    const std::string text = pasteLargerThanTheQueue();
    const auto paste = view->StartPaste();
    const size_t share = CLineWriter::kCapacity - CLineWriter::kTypingRoom;
    ASSERT_TRUE(pumpUntil([&] { return view->LineWriter().Pending() == share + 1; }, 60s));
    view->GoOnLineWithSettings(kPort, 57600, 0, 0, 8, 0);
    ASSERT_TRUE(view->m_bOnLine);
    EXPECT_EQ(PeekLineReport(), LineReport{});
    const std::vector<uint8_t> got = drain(filled + text.size(), 120s);
    ASSERT_EQ(got.size(), filled + text.size());
    EXPECT_TRUE(std::string(got.begin() + static_cast<ptrdiff_t>(filled), got.end()) == text);
    EXPECT_TRUE(pumpUntil([&] { return allSent(*paste); }));
    EXPECT_EQ(PeekLineReport(), LineReport{});
}

TEST_F(ViewTest, APasteIntoADeviceThatGoesCountsEveryByteItDidNotTake) {
    ASSERT_NO_FATAL_FAILURE(goOnLine());
    TakeLineReport();
    std::atomic<size_t> observed{0};
    const int observer = view->LineWriter().AddObserver([&](uint8_t) { ++observed; });
    const std::string text = pasteLargerThanTheQueue();
    const auto paste = view->StartPaste();
    ASSERT_TRUE(pumpUntil([&] { return observed >= 200; }));
    pty->closeMaster();
    ASSERT_TRUE(pumpUntil([&] { return allSent(*paste); }));
    view->LineWriter().RemoveObserver(observer);
    const LineReport report = PeekLineReport();
    EXPECT_GT(report.gone, 0u);
    EXPECT_EQ(observed + report.gone, text.size());
    EXPECT_EQ(report.timedOut + report.closed, 0u);
    EXPECT_NE(report.errors & CE_IOE, 0u);
}

TEST_F(ViewTest, PasteWhileOffLineSendsAndShowsNothing) {
    view->m_bLocalEcho = true;
    QGuiApplication::clipboard()->setText(QStringLiteral("quiet"));
    view->StartPaste();
    view->StartPaste();  // replaces the first; neither is lost track of
    EXPECT_FALSE(view->GoOffLine(true));
    pumpFor(50ms);
    EXPECT_EQ(paneText(*view), "");
    EXPECT_TRUE(pty->receive(1, 100ms).empty());
}

TEST_F(ViewTest, FormFeedAndDividerRenderBareLinesAndRestoreTheMode) {
    view->m_nDisplayMode = MODE_CHARACTERS_AND_ASCII;
    view->FormFeed();
    EXPECT_EQ(paneText(*view), std::string(31, '\n'));
    EXPECT_EQ(view->m_nDisplayMode, MODE_CHARACTERS_AND_ASCII);
    view->InsertDivider();
    EXPECT_EQ(paneText(*view), std::string(32, '\n') + std::string(80, '=') + "\n");
    EXPECT_EQ(view->m_nDisplayMode, MODE_CHARACTERS_AND_ASCII);
}

TEST_F(ViewTest, AfterEraseAllTheNextCellIsWrittenAtPositionZero) {
    view->m_nDisplayMode = MODE_CHARACTERS_AND_ASCII;
    for (char c : std::string("hello\nworld"))
        view->RenderByte(c);
    view->EraseAll();
    EXPECT_EQ(paneText(*view), "");
    EXPECT_EQ(view->m_nTextEnd, 0);
    EXPECT_EQ(view->m_nBackCount, 0u);
    EXPECT_EQ(view->m_cellLengths.size(), 1u);
    view->RenderByte('A');
    EXPECT_EQ(paneText(*view), "A{41}");
    TextPane::Pos start, end;
    view->GetSel(start, end);
    EXPECT_EQ(start, 5);
    EXPECT_EQ(view->m_nTextEnd, 5);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    // Lock files of a directory of our own: a machine's shared lock directory can hold one of
    // another program for the pseudo-terminal number this run is given, and the open fails.
    char locks[] = "/tmp/kestrel-view-locks-XXXXXX";
    if (!mkdtemp(locks))
        return 1;
    setenv("TTYLINE_LOCK_DIR", locks, 1);
    const int result = RUN_ALL_TESTS();
    std::filesystem::remove_all(locks);
    return result;
}
