#include "window_services.h"

#include <QCoreApplication>
#include <QObject>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

struct WindowSlot {
    QObject* target = nullptr;
    std::deque<WindowMessage> queue;
    std::atomic<size_t> queued{0};  // read without the lock while spinning
    // A wake event is on its way or a dispatch is running: while set, posts add no wake event.
    // Cleared only under the lock with the queue empty, so a non-empty queue always has a wake
    // coming or a dispatch that will see it.
    bool wakePending = false;
};

// One short lock guards every queue and the table's readers on other threads: posting and
// taking are a few dozen instructions under it, and holding it across postEvent is what makes
// a post and the window's destruction exclude each other. The table itself is changed only on
// the UI thread (under the lock).
std::mutex g_windowLock;
std::unordered_map<HWND, std::unique_ptr<WindowSlot>> g_windows;
HWND g_nextHandle = 0x00010004;

WindowSlot* findSlot(HWND hWnd) {
    auto it = g_windows.find(hWnd);
    return it == g_windows.end() ? nullptr : it->second.get();
}

void postWake(WindowSlot& slot) {
    QCoreApplication::postEvent(slot.target, new QEvent(WindowWakeEventType()));
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

QEvent::Type WindowWakeEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

HWND CreateWindowHandle(QObject* target) {
    std::lock_guard lock(g_windowLock);
    HWND h;
    do {
        h = g_nextHandle;
        g_nextHandle += 4;
        if (g_nextHandle == 0) g_nextHandle = 4;
    } while (h == 0 || g_windows.count(h) != 0);
    auto slot = std::make_unique<WindowSlot>();
    slot->target = target;
    g_windows.emplace(h, std::move(slot));
    return h;
}

void DestroyWindowHandle(HWND hWnd) {
    std::unique_ptr<WindowSlot> gone;
    {
        std::lock_guard lock(g_windowLock);
        auto it = g_windows.find(hWnd);
        if (it == g_windows.end()) return;
        gone = std::move(it->second);
        g_windows.erase(it);
    }
    // A wake event already posted would reach a target that no longer handles it.
    QCoreApplication::removePostedEvents(gone->target, WindowWakeEventType());
}

bool IsWindow(HWND hWnd) {
    std::lock_guard lock(g_windowLock);
    return findSlot(hWnd) != nullptr;
}

bool PostToWindow(HWND hWnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    std::lock_guard lock(g_windowLock);
    WindowSlot* slot = findSlot(hWnd);
    if (!slot) return false;
    slot->queue.push_back({message, wParam, lParam});
    slot->queued.store(slot->queue.size(), std::memory_order_release);
    if (!slot->wakePending) {
        slot->wakePending = true;
        postWake(*slot);
    }
    return true;
}

size_t PurgeMessages(HWND hWnd, uint32_t message) {
    std::lock_guard lock(g_windowLock);
    WindowSlot* slot = findSlot(hWnd);
    if (!slot) return 0;
    const size_t before = slot->queue.size();
    std::erase_if(slot->queue, [message](const WindowMessage& m) { return m.message == message; });
    slot->queued.store(slot->queue.size(), std::memory_order_release);
    return before - slot->queue.size();
}

size_t PendingMessageCount(HWND hWnd, uint32_t message) {
    std::lock_guard lock(g_windowLock);
    WindowSlot* slot = findSlot(hWnd);
    if (!slot) return 0;
    size_t n = 0;
    for (const auto& m : slot->queue) n += m.message == message;
    return n;
}

std::vector<WindowMessage> PendingMessages(HWND hWnd) {
    std::lock_guard lock(g_windowLock);
    WindowSlot* slot = findSlot(hWnd);
    if (!slot) return {};
    return {slot->queue.begin(), slot->queue.end()};
}

bool TakeWindowMessage(HWND hWnd, WindowMessage& msg, std::chrono::microseconds spin) {
    // The table changes only on the UI thread, which is this one: the look-up needs no lock,
    // and the slot stays valid while we spin. In a receive chain the queue is usually empty
    // here (the next byte waits for the read just asked for), so the lock is taken once per
    // message.
    WindowSlot* slot = findSlot(hWnd);
    if (!slot) return false;
    if (slot->queued.load(std::memory_order_acquire) == 0) {
        const auto end = std::chrono::steady_clock::now() + spin;
        unsigned n = 0;
        while (slot->queued.load(std::memory_order_acquire) == 0) {
            cpuRelax();
            if ((++n & 31) == 0 && std::chrono::steady_clock::now() >= end) break;
        }
    }
    std::lock_guard lock(g_windowLock);
    if (slot->queue.empty()) {
        slot->wakePending = false;
        return false;
    }
    msg = slot->queue.front();
    slot->queue.pop_front();
    slot->queued.store(slot->queue.size(), std::memory_order_release);
    return true;
}

void YieldWindowMessages(HWND hWnd) {
    std::lock_guard lock(g_windowLock);
    WindowSlot* slot = findSlot(hWnd);
    if (!slot) return;
    if (slot->queue.empty()) {
        slot->wakePending = false;
    } else {
        slot->wakePending = true;
        postWake(*slot);
    }
}
