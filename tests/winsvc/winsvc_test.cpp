// SPDX-License-Identifier: MIT
// The window-services layer: handles, posting from other threads, the purge, the wake protocol,
// and the key-to-bytes mapping.
#include <QCoreApplication>
#include <QObject>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "key_bytes.h"
#include "window_services.h"

namespace {

// Checks message delivery to window handles and the bytes a key press yields. The window tests
// share one path: PostToWindow queues a message, often from a worker thread, a wake event reaches
// the owning QObject once the main thread runs processEvents, and the object's event handler then
// drains the queue. Nothing arrives unless the main thread pumps, so the tests post, pump and then
// compare. The key tests need no window: a table of KeyCase rows feeds KeyToBytes directly.
int g_argc = 1;
char g_arg0[] = "winsvc_test";
char* g_argv[] = {g_arg0, nullptr};

// A window that collects what it is handed.
class Collector : public QObject {
public:
    Collector() : hWnd(CreateWindowHandle(this)) {}
    // The handle goes first, while got and the QObject base still exist, since members and bases
    // are torn down only after this body.
    ~Collector() override { DestroyWindowHandle(hWnd); }
    bool event(QEvent* e) override {
        if (e->type() != WindowWakeEventType())
            return QObject::event(e);
        ++wakes;
        // The callback runs on the thread that pumps events, and posters never touch got, so the
        // vector needs no lock.
        DispatchWindowMessages(hWnd, [this](const WindowMessage& m) { got.push_back(m); });
        return true;
    }
    HWND hWnd;
    int wakes = 0;
    std::vector<WindowMessage> got;
};

// Gives up silently after 10000 rounds of at least 1 ms each, about ten seconds or more, so
// callers must check the result again afterwards. The condition is tested before the first pump
// and runs on the calling thread, which is why it may read a Collector's plain fields.
void pumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 10000 && !done(); ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

TEST(WindowServices, HandlesAreLiveUntilDestroyedAndNeverZero) {
    HWND h;
    {
        Collector c;
        h = c.hWnd;
        EXPECT_NE(h, 0u);
        EXPECT_TRUE(IsWindow(h));
        Collector other;
        EXPECT_NE(other.hWnd, h);
        // Leaves a message pending when the scope ends, so the window is destroyed with
        // undelivered work.
        EXPECT_TRUE(PostToWindow(h, WM_SERIAL_RECEIVE, 1, 1));
    }
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(PostToWindow(h, WM_SERIAL_RECEIVE, 1, 1));
    EXPECT_FALSE(IsWindow(0));
    QCoreApplication::processEvents();  // the dead window's wake must not be delivered anywhere
    // A later window (which may reuse the dead one's storage) gets nothing sent to the old handle.
    Collector later;
    EXPECT_NE(later.hWnd, h);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(PostToWindow(h, WM_SERIAL_RECEIVE, 2, 1));
    EXPECT_TRUE(PendingMessages(later.hWnd).empty());
}

// Takes one message per wake and goes idle at once, so that nearly every post races with the
// window going idle: a lost wake leaves the poster waiting for its answer.
class IdleAfterEach : public QObject {
public:
    IdleAfterEach() : hWnd(CreateWindowHandle(this)) {}
    ~IdleAfterEach() override { DestroyWindowHandle(hWnd); }
    bool event(QEvent* e) override {
        if (e->type() != WindowWakeEventType())
            return QObject::event(e);
        WindowMessage m;
        // Loops until the queue has nothing to hand over, with a zero wait so that the handler
        // returns at once. Answers can overwrite each other unseen, which is harmless because the
        // poster waits only for the second value of a pair.
        while (TakeWindowMessage(hWnd, m, std::chrono::microseconds(0)))
            answer.store(m.wParam, std::memory_order_release);
        return true;
    }
    HWND hWnd;
    std::atomic<uintptr_t> answer{0};
};

TEST(WindowServices, NoWakeIsLostWhenPostsRaceWithTheWindowGoingIdle) {
    IdleAfterEach w;
    constexpr uintptr_t kRounds = 20000;
    std::atomic<bool> done{false};
    std::atomic<uintptr_t> reached{0};
    std::thread poster([&] {
        // Turns a lost wake into a failed expectation instead of an endless wait: on timeout the
        // poster leaves without updating reached, which then falls short of kRounds.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        unsigned jitter = 1;
        uintptr_t i = 0;
        // Each pass posts two values, so 20000 posts make 10000 rounds, and kRounds must stay even
        // for reached to end exactly on it.
        while (i < kRounds) {
            // Two posts a varying time apart: the second lands all along the window's way
            // from the first to idle, and nothing after it would make up for a lost wake.
            PostToWindow(w.hWnd, WM_SERIAL_RECEIVE, ++i, 1);
            // Unsigned arithmetic wraps by definition, so this cheap generator is repeatable. From
            // 1 it gives 1103527590; shifted right by 12 that is 269415, and modulo 16384 the
            // first delay is 7271 turns. The fence in the loop body is there to keep the compiler
            // from removing an otherwise empty loop.
            jitter = jitter * 1103515245u + 12345u;
            for (unsigned d = (jitter >> 12) % 16384; d > 0; --d)
                std::atomic_signal_fence(std::memory_order_seq_cst);
            PostToWindow(w.hWnd, WM_SERIAL_RECEIVE, ++i, 1);
            while (w.answer.load(std::memory_order_acquire) != i)
                if (std::chrono::steady_clock::now() > limit) {
                    done = true;
                    return;
                }
            reached = i;
        }
        done = true;
    });
    // Pumps without sleeping, unlike pumpUntil, so the window keeps going idle close to the moment
    // of a post.
    while (!done)
        QCoreApplication::processEvents();
    poster.join();
    EXPECT_EQ(reached.load(), kRounds);
}

TEST(WindowServices, EachPosterKeepsItsOrderAmongOthers) {
    Collector c;
    constexpr uintptr_t kEach = 50000;
    std::vector<std::thread> posters;
    for (uintptr_t t = 0; t < 3; ++t)
        posters.emplace_back([&, t] {
            // Packs the poster's number above bit 24 and its sequence below: poster 2 at step 5
            // sends 33554437. The sequence stays under 50000, so it cannot spill into the number.
            for (uintptr_t i = 0; i < kEach; ++i)
                PostToWindow(c.hWnd, WM_CHAR, t << 24 | i, 0);
        });
    pumpUntil([&] { return c.got.size() == 3 * kEach; });
    // Joining comes before the assertions because a failed ASSERT returns from the test, and
    // destroying a joinable thread terminates the process.
    for (auto& p : posters)
        p.join();
    ASSERT_EQ(c.got.size(), 3 * kEach);
    uintptr_t next[3] = {0, 0, 0};
    for (const WindowMessage& m : c.got) {
        const uintptr_t t = m.wParam >> 24;
        ASSERT_LT(t, 3u);
        // Expecting exactly the next number per poster catches loss, duplication and reordering,
        // while leaving the interleaving between posters free.
        ASSERT_EQ(m.wParam & 0xFFFFFFu, next[t]++);
    }
}

TEST(WindowServices, MessagesFromAnotherThreadArriveInOrderWithOneWake) {
    Collector c;
    constexpr int kCount = 100000;
    std::thread poster([&] {
        for (int i = 0; i < kCount; ++i)
            PostToWindow(c.hWnd, WM_SERIAL_RECEIVE, uintptr_t(i & 0xFF), 1);
    });
    // Joined before any pumping, so the whole queue is in place when the first wake is handled.
    poster.join();
    pumpUntil([&] { return c.got.size() == size_t(kCount); });
    ASSERT_EQ(c.got.size(), size_t(kCount));
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(c.got[size_t(i)].wParam, uintptr_t(i & 0xFF)) << i;
    // 100000 queued before the first wake: one wake event, then a few returns to Qt (budget).
    EXPECT_LT(c.wakes, 100);
}

TEST(WindowServices, PostsWhileDispatchingNeedNoFurtherWake) {
    Collector c;
    std::atomic<bool> stop{false};
    std::atomic<int> posted{0};
    std::thread poster([&] {
        while (!stop) {
            PostToWindow(c.hWnd, WM_CHAR, 'x', 0);
            ++posted;
        }
    });
    pumpUntil([&] { return c.got.size() > 20000; });
    stop = true;
    poster.join();
    // The total is final only after the join: posted is raised after the post itself, so until
    // then got may run ahead of it.
    pumpUntil([&] { return c.got.size() == size_t(posted.load()); });
    EXPECT_EQ(c.got.size(), size_t(posted.load()));
}

TEST(WindowServices, PurgeRemovesOnlyThatTypeAndKeepsTheOrderOfTheRest) {
    Collector c;
    PostToWindow(c.hWnd, WM_SERIAL_RECEIVE, 'a', 1);
    PostToWindow(c.hWnd, WM_CHAR, '1', 0);
    PostToWindow(c.hWnd, WM_SERIAL_RECEIVE, 0, 0);
    PostToWindow(c.hWnd, WM_CHAR, '2', 0);
    EXPECT_EQ(PendingMessageCount(c.hWnd, WM_SERIAL_RECEIVE), 2u);
    EXPECT_EQ(PurgeMessages(c.hWnd, WM_SERIAL_RECEIVE), 2u);
    EXPECT_EQ(PendingMessageCount(c.hWnd, WM_SERIAL_RECEIVE), 0u);
    pumpUntil([&] { return c.got.size() == 2; });
    ASSERT_EQ(c.got.size(), 2u);
    EXPECT_EQ(c.got[0].wParam, uintptr_t('1'));
    EXPECT_EQ(c.got[1].wParam, uintptr_t('2'));
    // After the purge of a whole queue the window still wakes for the next post.
    PostToWindow(c.hWnd, WM_SERIAL_RECEIVE, 'z', 1);
    PurgeMessages(c.hWnd, WM_SERIAL_RECEIVE);
    PostToWindow(c.hWnd, WM_SERIAL_RECEIVE, 'y', 1);
    pumpUntil([&] { return c.got.size() == 3; });
    ASSERT_EQ(c.got.size(), 3u);
    EXPECT_EQ(c.got[2].wParam, uintptr_t('y'));
    // A queue longer than a few storage blocks, purged and then posted to again.
    c.got.clear();
    // Multiples of 3 go out as WM_CHAR, 1000 of them up to 2997, and the other 2000 are purged.
    // With the later post of 3000 there are 1001 left, and entry i must hold 3 * i.
    for (uintptr_t i = 0; i < 3000; ++i)
        PostToWindow(c.hWnd, i % 3 ? WM_SERIAL_RECEIVE : WM_CHAR, i, 1);
    EXPECT_EQ(PurgeMessages(c.hWnd, WM_SERIAL_RECEIVE), 2000u);
    PostToWindow(c.hWnd, WM_CHAR, 3000, 0);
    pumpUntil([&] { return c.got.size() == 1001; });
    ASSERT_EQ(c.got.size(), 1001u);
    for (size_t i = 0; i < c.got.size(); ++i)
        ASSERT_EQ(c.got[i].wParam, 3 * i) << i;
}

// Has no expectations: it fails by crashing or hanging. The poster may use zero, a live handle or
// one just destroyed, and the pump after each delete gives leftover wakes a chance to surface.
TEST(WindowServices, DestroyingAWindowWhileAnotherThreadPostsIsSafe) {
    std::atomic<HWND> target{0};
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        while (!stop)
            PostToWindow(target.load(), WM_SERIAL_RECEIVE, 0, 0);
    });
    for (int i = 0; i < 200; ++i) {
        auto* c = new Collector;
        target = c->hWnd;
        QCoreApplication::processEvents();
        delete c;
        QCoreApplication::processEvents();
    }
    stop = true;
    poster.join();
}

struct KeyCase {
    // Becomes the suffix of the generated test name, so it must be unique and made of letters and
    // digits.
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    QString text;
    // Empty means that the key must send nothing.
    std::string bytes;
};

class KeyBytes : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyBytes, MapsAsTheTerminalSendsThem) {
    const KeyCase& c = GetParam();
    EXPECT_EQ(KeyToBytes(c.key, c.modifiers, c.text), c.bytes);
}

// Text alone does not decide the result: Ctrl+Tab and Alt+F carry text yet send nothing, while
// Shift+Tab and Ctrl+Z without text still send a byte. Control codes are the letter minus 0x40, so
// Z, 0x5A, gives 0x1A.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyBytes,
    ::testing::Values(KeyCase{"Letter", Qt::Key_A, Qt::NoModifier, "a", "a"},
                      KeyCase{"ShiftLetter", Qt::Key_A, Qt::ShiftModifier, "A", "A"},
                      KeyCase{"Return", Qt::Key_Return, Qt::NoModifier, "\r", "\r"},
                      KeyCase{"KeypadEnter", Qt::Key_Enter, Qt::KeypadModifier, "\r", "\r"},
                      KeyCase{"Backspace", Qt::Key_Backspace, Qt::NoModifier, "\b", "\b"},
                      KeyCase{"Escape", Qt::Key_Escape, Qt::NoModifier, "\x1b", "\x1b"},
                      KeyCase{"Tab", Qt::Key_Tab, Qt::NoModifier, "\t", "\t"},
                      KeyCase{"ShiftTab", Qt::Key_Backtab, Qt::ShiftModifier, "", "\t"},
                      KeyCase{"CtrlTab", Qt::Key_Tab, Qt::ControlModifier, "\t", ""},
                      KeyCase{"CtrlA", Qt::Key_A, Qt::ControlModifier, "\x01", "\x01"},
                      KeyCase{"CtrlC", Qt::Key_C, Qt::ControlModifier, "\x03", "\x03"},
                      KeyCase{"CtrlZWithoutText", Qt::Key_Z, Qt::ControlModifier, "", "\x1a"},
                      KeyCase{"CtrlShiftC", Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, "",
                              "\x03"},
                      KeyCase{"Latin1AsUtf8", Qt::Key_Eacute, Qt::NoModifier,
                              QString::fromUtf8("\xc3\xa9"), "\xc3\xa9"},
                      KeyCase{"EuroAsUtf8", Qt::Key_unknown, Qt::NoModifier,
                              QString::fromUtf8("\xe2\x82\xac"), "\xe2\x82\xac"},
                      KeyCase{"AltLetterIsNoCharacter", Qt::Key_F, Qt::AltModifier, "f", ""},
                      KeyCase{"AltReturnIsNoCharacter", Qt::Key_Return, Qt::AltModifier, "\r", ""},
                      KeyCase{"ArrowHasNoText", Qt::Key_Left, Qt::NoModifier, "", ""},
                      KeyCase{"FunctionKey", Qt::Key_F5, Qt::NoModifier, "", ""},
                      KeyCase{"DeleteIsNoCharacter", Qt::Key_Delete, Qt::NoModifier, "\x7f", ""}),
    [](const ::testing::TestParamInfo<KeyCase>& row) { return std::string(row.param.name); });

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Must exist before the tests run, since they pump its events. Qt keeps referring to argc and
    // argv for the application's lifetime, hence the globals.
    QCoreApplication app(g_argc, g_argv);
    return RUN_ALL_TESTS();
}
