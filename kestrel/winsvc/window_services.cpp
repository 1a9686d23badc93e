// SPDX-License-Identifier: MIT
#include "window_services.h"

#include <QCoreApplication>
#include <QObject>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "short_lock.h"
#include "spin.h"
#include "wake_placement.h"

namespace {

// A message and its ordinal (from 1) in its window's queue: the ordinal is stored last, so the
// UI thread finds both on the one cache line the poster has just written.
struct alignas(32) Entry {
    WindowMessage msg;
    std::atomic<uint64_t> seq{0};
};

constexpr size_t kBlockMessages = 254;

struct alignas(64) Block {
    std::array<Entry, kBlockMessages> entries;
    std::atomic<Block*> next{nullptr};
};

// A window's state, in groups that each stay on the processor that writes them: the posters'
// side, the wake flag, the spare block, and the UI thread's side. A slot is never freed, only
// reused for a later window, so a poster holding a stale handle may look at it safely; the
// handle in the slot, checked again under the posters' lock, says whether it is still that
// window (0 while the slot is free).
struct WindowSlot {
    // Read by every look-up, so apart from anything written per message. It changes only under
    // postLock; it is an atomic so that look-ups and IsWindow may read it without the lock.
    alignas(64) std::atomic<HWND> handle{0};

    // Posters' side, guarded by postLock. Posters are few (the reader, a paste) and hold it for
    // a few dozen instructions or one postEvent.
    alignas(64) ShortLock postLock;
    Block* tail = nullptr;
    size_t tailIndex = 0;
    uint64_t posted = 0;
    QObject* target = nullptr;
    // The window's thread, kept off the processor of whoever wakes it.
    WakePlacement placement;

    // A wake event is on its way or a dispatch is running: while set, posts add no wake event.
    // Cleared only by the UI thread, which then looks at the queue again, so a non-empty queue
    // always has a wake coming or a dispatch that will see it.
    alignas(64) std::atomic<bool> wakePending{false};

    // A consumed block, kept for the posters' next one.
    alignas(64) std::atomic<Block*> spare{nullptr};

    // UI thread's side.
    alignas(64) Block* head = nullptr;
    size_t headIndex = 0;
    uint64_t taken = 0;
    // Messages moved out of the blocks by a purge or a snapshot; older than any still in them.
    std::deque<WindowMessage> held;
    QObject* owner = nullptr;
    // ExpectWindowMessage was called since the last message was taken.
    bool expected = false;
};

// The slots, published once each and never removed: a look-up from any thread reads only
// these pointers and the slots' handles, which no thread writes in the common case.
constexpr size_t kMaxWindows = 1024;
std::array<std::atomic<WindowSlot*>, kMaxWindows> g_slots{};
std::atomic<size_t> g_slotCount{0};

// Creation and destruction (UI thread) only.
std::mutex g_tableLock;
std::vector<WindowSlot*> g_freeSlots;
HWND g_nextHandle = 0x00010004;

WindowSlot* findSlot(HWND hWnd) {
    if (hWnd == 0)
        return nullptr;
    const size_t n = g_slotCount.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) {
        WindowSlot* s = g_slots[i].load(std::memory_order_acquire);
        if (s->handle.load(std::memory_order_acquire) == hWnd)
            return s;
    }
    return nullptr;
}

Block* newBlock(WindowSlot& slot) {
    Block* b = slot.spare.exchange(nullptr, std::memory_order_acquire);
    if (!b)
        return new Block;
    b->next.store(nullptr, std::memory_order_relaxed);
    return b;
}

void retireBlock(WindowSlot& slot, Block* b) {
    delete slot.spare.exchange(b, std::memory_order_acq_rel);
}

void postWake(QObject* target) {
    QCoreApplication::postEvent(target, new QEvent(WindowWakeEventType()));
}

// UI thread: the entry the next message will be written to, or null while the posters have
// not yet reached the next block.
Entry* nextEntry(WindowSlot& slot) {
    if (slot.headIndex == kBlockMessages) {
        // Sequentially consistent like the ordinal's load: going idle relies on both.
        Block* next = slot.head->next.load(std::memory_order_seq_cst);
        if (!next)
            return nullptr;
        retireBlock(slot, slot.head);
        slot.head = next;
        slot.headIndex = 0;
    }
    return &slot.head->entries[slot.headIndex];
}

bool published(const Entry* e, const WindowSlot& slot, std::memory_order order) {
    return e && e->seq.load(order) == slot.taken + 1;
}

bool blocksEmpty(WindowSlot& slot) {
    return !published(nextEntry(slot), slot, std::memory_order_seq_cst);
}

bool popBlock(WindowSlot& slot, WindowMessage& msg) {
    Entry* e = nextEntry(slot);
    if (!published(e, slot, std::memory_order_acquire))
        return false;
    msg = e->msg;
    ++slot.taken;
    ++slot.headIndex;
    return true;
}

bool takeOne(WindowSlot& slot, WindowMessage& msg) {
    if (!slot.held.empty()) {
        msg = slot.held.front();
        slot.held.pop_front();
        return true;
    }
    return popBlock(slot, msg);
}

void holdAll(WindowSlot& slot) {
    WindowMessage msg;
    while (popBlock(slot, msg))
        slot.held.push_back(msg);
}

// The window goes idle. Returns true when messages came in meanwhile and the UI thread has
// taken the wake flag back: it must then handle them (or post the wake itself).
bool goIdle(WindowSlot& slot) {
    slot.wakePending.store(false, std::memory_order_seq_cst);
    // A poster that read the flag as set before this store published before it, so this
    // load sees its message; one that reads it clear posts a wake, unless we take it first.
    if (slot.held.empty() && blocksEmpty(slot))
        return false;
    bool expected = false;
    return slot.wakePending.compare_exchange_strong(expected, true, std::memory_order_seq_cst);
}

}  // namespace

QEvent::Type WindowWakeEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

HWND CreateWindowHandle(QObject* target) {
    std::lock_guard lock(g_tableLock);
    HWND h;
    do {
        h = g_nextHandle;
        g_nextHandle += 4;
        if (g_nextHandle == 0)
            g_nextHandle = 4;
    } while (h == 0 || findSlot(h) != nullptr);
    WindowSlot* slot = nullptr;
    if (!g_freeSlots.empty()) {
        slot = g_freeSlots.back();
        g_freeSlots.pop_back();
    } else {
        const size_t n = g_slotCount.load(std::memory_order_relaxed);
        if (n == kMaxWindows)
            qFatal("CreateWindowHandle: more than %zu windows", kMaxWindows);
        slot = new WindowSlot;
        slot->head = slot->tail = new Block;
        g_slots[n].store(slot, std::memory_order_release);
        g_slotCount.store(n + 1, std::memory_order_release);
    }
    slot->owner = target;
    slot->expected = false;
    slot->placement.Adopt();
    std::lock_guard post(slot->postLock);
    slot->target = target;
    slot->handle.store(h, std::memory_order_release);
    return h;
}

void DestroyWindowHandle(HWND hWnd) {
    std::lock_guard lock(g_tableLock);
    WindowSlot* slot = findSlot(hWnd);
    if (!slot)
        return;
    {
        // Waits for a post in progress; every later one finds the handle gone.
        std::lock_guard post(slot->postLock);
        slot->handle.store(0, std::memory_order_release);
        slot->target = nullptr;
        slot->placement.Forget();
    }
    slot->held.clear();
    WindowMessage dropped;
    while (popBlock(*slot, dropped)) {
    }
    slot->wakePending.store(false, std::memory_order_relaxed);
    // A wake event already posted would reach a target that no longer handles it.
    QCoreApplication::removePostedEvents(slot->owner, WindowWakeEventType());
    slot->owner = nullptr;
    g_freeSlots.push_back(slot);
}

bool IsWindow(HWND hWnd) {
    return findSlot(hWnd) != nullptr;
}

bool PostToWindow(HWND hWnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    WindowSlot* slot = findSlot(hWnd);
    if (!slot)
        return false;
    std::lock_guard lock(slot->postLock);
    if (slot->handle.load(std::memory_order_relaxed) != hWnd)
        return false;
    if (slot->tailIndex == kBlockMessages) {
        Block* b = newBlock(*slot);
        slot->tail->next.store(b, std::memory_order_seq_cst);
        slot->tail = b;
        slot->tailIndex = 0;
    }
    Entry& e = slot->tail->entries[slot->tailIndex++];
    e.msg = {message, wParam, lParam};
    e.seq.store(++slot->posted, std::memory_order_seq_cst);
    if (!slot->wakePending.load(std::memory_order_seq_cst) &&
        !slot->wakePending.exchange(true, std::memory_order_seq_cst)) {
        // The window's thread may be asleep; it is to run beside this one, not instead of it.
        slot->placement.KeepOffCaller();
        postWake(slot->target);  // under the lock: the window's destruction waits for it
    }
    return true;
}

size_t PurgeMessages(HWND hWnd, uint32_t message) {
    WindowSlot* slot = findSlot(hWnd);
    if (!slot)
        return 0;
    holdAll(*slot);
    return std::erase_if(slot->held,
                         [message](const WindowMessage& m) { return m.message == message; });
}

size_t PendingMessageCount(HWND hWnd, uint32_t message) {
    WindowSlot* slot = findSlot(hWnd);
    if (!slot)
        return 0;
    holdAll(*slot);
    return size_t(
        std::count_if(slot->held.begin(), slot->held.end(),
                      [message](const WindowMessage& m) { return m.message == message; }));
}

std::vector<WindowMessage> PendingMessages(HWND hWnd) {
    WindowSlot* slot = findSlot(hWnd);
    if (!slot)
        return {};
    holdAll(*slot);
    return {slot->held.begin(), slot->held.end()};
}

void ExpectWindowMessage(HWND hWnd) {
    if (WindowSlot* slot = findSlot(hWnd))
        slot->expected = true;
}

bool TakeWindowMessage(HWND hWnd, WindowMessage& msg, std::chrono::microseconds spin) {
    WindowSlot* slot = findSlot(hWnd);
    if (!slot)
        return false;
    const bool expected = std::exchange(slot->expected, false);
    if (takeOne(*slot, msg))
        return true;
    // The expected message is usually a few microseconds away (the reader serves bytes it has
    // read ahead): a short spin catches it (none in the plain build, KESTREL_PLAIN_SYNC).
    if (expected && spin.count() > 0) {
        auto arrived = [&] {
            return published(nextEntry(*slot), *slot, std::memory_order_relaxed);
        };
        SpinFor(arrived, spin);
        if (takeOne(*slot, msg))
            return true;
    }
    return goIdle(*slot) && takeOne(*slot, msg);
}

void YieldWindowMessages(HWND hWnd) {
    WindowSlot* slot = findSlot(hWnd);
    if (!slot)
        return;
    if (!slot->held.empty() || !blocksEmpty(*slot) || goIdle(*slot))
        postWake(slot->owner);
}
