// The desktop of the machine: its lock and tables, the queue slots the clock signals, the queues each
// thread makes on its first windowing call, and the ends of windows and queues that no procedure is
// told about (a thread's end, a process's exit, the machine's shutdown).
#include "platform/kernel/internal/dispatcher.h"
#include "platform/kernel/internal/machine_clock.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/win32/internal/desktop_state.h"
#include "platform/win32/internal/window_shell.h"
#include "platform/win32/message_queue.h"
#include "platform/win32/threads.h"
#include "platform/win32/window_messages.h"

#include <algorithm>
#include <array>

namespace platform::win32::desktop {
namespace {

std::mutex g_lock;
std::condition_variable g_changed;
Desktop g_desktop;

// The slots, and which are taken. g_slotLock guards g_slotTaken and is taken with or without g_lock
// (a queue record may go while g_lock is held); nothing is taken under it.
std::array<QueueSlot, kMaxQueues> g_slots;
std::mutex g_slotLock;
std::array<bool, kMaxQueues> g_slotTaken{};
std::atomic<std::size_t> g_slotsInUse{0};

bool TakeSlot(std::size_t* index) {
    std::lock_guard lock(g_slotLock);
    for (std::size_t i = 0; i < kMaxQueues; ++i) {
        if (!g_slotTaken[i]) {
            g_slotTaken[i] = true;
            dispatcher::Reset(&g_slots[i].wake); // a late signal meant for the last holder is dropped
            if (i >= g_slotsInUse.load(std::memory_order_relaxed))
                g_slotsInUse.store(i + 1, std::memory_order_release);
            *index = i;
            return true;
        }
    }
    return false;
}

void GiveSlot(std::size_t index) {
    std::lock_guard lock(g_slotLock);
    g_slots[index].timerDue.store(dispatcher::kNoDeadline, std::memory_order_release);
    g_slotTaken[index] = false;
}

// A thread's queues, one per process it made windowing calls in. When the thread ends its windows are
// destroyed and its queues die.
struct ThreadQueues {
    std::vector<std::shared_ptr<Queue>> queues;
    ~ThreadQueues();
};
thread_local ThreadQueues t_queues;

ThreadQueues::~ThreadQueues() {
    GoneWindows gone;
    {
        std::lock_guard lock(g_lock);
        for (const std::shared_ptr<Queue>& q : queues) {
            if (q->dead || q->generation != g_desktop.generation)
                continue;
            std::vector<Window*> mine;
            for (auto& [handle, w] : g_desktop.windows)
                if (w->queue == q)
                    mine.push_back(w.get());
            for (Window* w : mine)
                ForgetWindow(w, &gone);
            KillQueue(*q);
        }
        // The records go with the lock held: a queue's destructor takes only the slot lock.
        queues.clear();
    }
    ReleaseGone(gone);
}

void ForgetEverything(GoneWindows* gone) {
    while (!g_desktop.topLevel.empty())
        ForgetWindow(g_desktop.topLevel.front(), gone);
    while (!g_desktop.queues.empty())
        KillQueue(*g_desktop.queues.front());
    g_desktop.classes.clear();
}

void Boot() {
    std::lock_guard lock(g_lock);
    const std::uint64_t generation = g_desktop.generation + 1;
    g_desktop = Desktop{};
    g_desktop.generation = generation;
    g_desktop.booted = true;
}

void Shutdown() {
    GoneWindows gone;
    {
        std::lock_guard lock(g_lock);
        g_desktop.booted = false;
        ForgetEverything(&gone);
        g_desktop.atoms.clear();
        g_changed.notify_all();
    }
    ReleaseGone(gone);
}

// A process's exit destroys its windows (also children it put into other processes' windows), kills
// its queues and unregisters its classes.
void ProcessExited(PEPROCESS process) {
    GoneWindows gone;
    {
        std::lock_guard lock(g_lock);
        const ULONG pid = process->id;
        g_desktop.exitedProcesses.insert(pid);
        std::vector<Window*> its;
        for (auto& [handle, w] : g_desktop.windows)
            if (w->queue->processId == pid)
                its.push_back(w.get());
        for (Window* w : its)
            ForgetWindow(w, &gone); // one already gone with its parent is skipped
        std::vector<Queue*> queues;
        for (const std::shared_ptr<Queue>& q : g_desktop.queues)
            if (q->processId == pid)
                queues.push_back(q.get());
        for (Queue* q : queues)
            KillQueue(*q);
        std::erase_if(g_desktop.classes, [&](const auto& c) { return c->processId == pid; });
    }
    ReleaseGone(gone);
}

struct RegisterHooks {
    RegisterHooks() {
        // Shuts down before the user threads' shutdown (520) waits for them: their message waits end.
        RegisterMachineHook({"desktop", 530, &Boot, &Shutdown});
        process::AddExitObserver(&ProcessExited);
    }
} g_hooks;

shell::ShellHooks g_shellHooks{};

} // namespace

std::mutex& Lock() {
    return g_lock;
}

std::condition_variable& Changed() {
    return g_changed;
}

QueueSlot::QueueSlot() : timerDue(dispatcher::kNoDeadline) {
    dispatcher::Initialize(&wake, dispatcher::kSynchronizationEvent, false);
}

QueueSlot& Slot(std::size_t index) {
    return g_slots[index];
}

std::size_t SlotsInUse() {
    return g_slotsInUse.load(std::memory_order_acquire);
}

Queue::~Queue() {
    GiveSlot(slot);
}

Desktop& State() {
    return g_desktop;
}

Window* Find(HWND window) {
    auto it = g_desktop.windows.find(window);
    return it == g_desktop.windows.end() ? nullptr : it->second.get();
}

std::shared_ptr<Window> Share(const Window* window) {
    auto it = g_desktop.windows.find(window->handle);
    return it == g_desktop.windows.end() ? nullptr : it->second;
}

ULONG CurrentProcessId() {
    return PsGetCurrentProcess()->id;
}

bool IsSystemProcessCurrent() {
    return PsGetCurrentProcess()->state->system;
}

std::shared_ptr<Queue> CurrentQueue(bool create) {
    const ULONG pid = CurrentProcessId();
    auto& mine = t_queues.queues;
    // Dead queues (their process exited) and queues of an earlier machine go here, giving their slots
    // back; an exited process gets no new one below.
    std::erase_if(mine, [](const auto& q) { return q->dead || q->generation != g_desktop.generation; });
    for (const std::shared_ptr<Queue>& q : mine)
        if (q->processId == pid)
            return q;
    if (!create || !g_desktop.booted || g_desktop.exitedProcesses.contains(pid))
        return nullptr;
    auto q = std::make_shared<Queue>();
    if (!TakeSlot(&q->slot)) {
        VerifierFail("message queue", "more than %zu threads with message queues", kMaxQueues);
        return nullptr;
    }
    q->threadId = GetCurrentThreadId();
    q->processId = pid;
    q->generation = g_desktop.generation;
    g_desktop.queues.push_back(q);
    mine.push_back(q);
    return q;
}

void Wake(const Queue& queue) {
    dispatcher::Signal(&g_slots[queue.slot].wake);
}

std::u16string Fold(std::u16string_view text) {
    std::u16string folded(text);
    for (char16_t& c : folded)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    return folded;
}

ATOM AtomFor(std::u16string_view text) {
    std::u16string key = Fold(text);
    auto it = g_desktop.atoms.find(key);
    if (it != g_desktop.atoms.end())
        return it->second;
    const std::size_t next = kFirstRegisteredMessage + g_desktop.atoms.size();
    if (next > 0xFFFF)
        return 0;
    const ATOM atom = static_cast<ATOM>(next);
    g_desktop.atoms.emplace(std::move(key), atom);
    return atom;
}

bool AtPassiveLevel(const char* call) {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
        return true;
    VerifierFail(call, "called at IRQL %u, not PASSIVE_LEVEL", KeGetCurrentIrql());
    return false;
}

DWORD MessageTime() {
    return static_cast<DWORD>(clock::Now() / clock::kTicksPerMs);
}

int CopyText(std::u16string_view text, LPWSTR buffer, int units) {
    if (buffer == nullptr || units <= 0)
        return 0;
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(units - 1));
    std::copy_n(text.data(), n, buffer);
    buffer[n] = 0;
    return static_cast<int>(n);
}

void ForgetWindow(Window* window, GoneWindows* gone) {
    if (window->dead)
        return;
    window->dead = true; // first: an owned window or child met again below is skipped
    std::vector<Window*> owned;
    for (Window* w : g_desktop.topLevel)
        if (w->owner == window)
            owned.push_back(w);
    for (Window* w : owned)
        ForgetWindow(w, gone);
    while (!window->children.empty()) {
        Window* child = window->children.front();
        ForgetWindow(child, gone);
        if (!window->children.empty() && window->children.front() == child)
            Unlink(child); // already dead: only the link was left
    }
    Unlink(window);
    const HWND h = window->handle;
    Desktop& d = g_desktop;
    if (d.focus == h)
        d.focus = nullptr;
    if (d.capture == h)
        d.capture = nullptr;
    if (d.active == h)
        d.active = nullptr;
    if (d.lastPress.window == h)
        d.lastPress = LastPress{};
    Queue& q = *window->queue;
    std::erase_if(q.posted, [h](const MSG& m) { return m.hwnd == h; });
    std::erase_if(q.input, [h](const MSG& m) { return m.hwnd == h; });
    ForgetTimersOf(q, h);
    for (auto it = q.sent.begin(); it != q.sent.end();) {
        if ((*it)->window == h) {
            Answer(**it, 0);
            it = q.sent.erase(it);
        } else {
            ++it;
        }
    }
    --window->cls->windows;
    auto it = d.windows.find(h);
    gone->push_back(std::move(it->second));
    d.windows.erase(it);
}

void ReleaseGone(GoneWindows& gone) {
    const shell::ShellHooks hooks = g_shellHooks;
    for (const std::shared_ptr<Window>& w : gone)
        if (hooks.windowGone != nullptr)
            hooks.windowGone(w->handle, w->menu);
    gone.clear();
}

void KillQueue(Queue& queue) {
    if (queue.dead)
        return;
    std::shared_ptr<Queue> keep; // the table's reference goes at the end, not while the record is used
    for (const std::shared_ptr<Queue>& q : g_desktop.queues)
        if (q.get() == &queue)
            keep = q;
    queue.dead = true;
    for (const std::shared_ptr<SentMessage>& sent : queue.sent)
        Answer(*sent, 0);
    queue.sent.clear();
    queue.posted.clear();
    queue.input.clear();
    queue.timers.clear();
    queue.firings.clear();
    PublishTimerDue(queue);
    Wake(queue);
    std::erase_if(g_desktop.queues, [&](const auto& q) { return q.get() == &queue; });
    g_changed.notify_all();
}

} // namespace platform::win32::desktop

namespace platform::win32::shell {

void SetShellHooks(const ShellHooks& hooks) {
    desktop::g_shellHooks = hooks;
}

ShellHooks CurrentShellHooks() {
    return desktop::g_shellHooks;
}

} // namespace platform::win32::shell
