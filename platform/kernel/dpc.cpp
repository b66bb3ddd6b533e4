// DPCs and the machine's DPC processors. Each processor is a thread with a FIFO queue of DPCs; it takes
// the DPC off the queue (so that it can be queued again while it runs) and runs its routine at
// DISPATCH_LEVEL. A count of DPCs queued or running lets the clock and KeFlushQueuedDpcs wait until
// every DPC, also those queued by DPCs, has run. On the real-time clock the processors ask for real-time
// scheduling (internal/realtime_priority.h).
//
// KDPC::DpcData is 0 while the DPC is not queued, else its processor's number plus one.
#include "platform/kernel/internal/dpc_queue.h"
#include "platform/kernel/internal/irql.h"
#include "platform/kernel/internal/realtime_priority.h"
#include "platform/kernel/internal/verifier.h"
#include "platform/kernel/ke.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Head and tail are null together when the queue is empty, which insertion relies on. Each thread
// keeps a raw pointer to its Processor, so the vector holds unique_ptrs and its growth never moves
// one.
struct Processor {
    KDPC* head = nullptr; // queue, linked through KDPC::Next
    KDPC* tail = nullptr;
    std::condition_variable work; // something queued, or stopping
    std::thread thread;
};

std::mutex g_mutex;             // guards every queue, g_pending, g_stopping, g_running
std::condition_variable g_idle; // g_pending reached 0
std::vector<std::unique_ptr<Processor>> g_processors;
std::uint64_t g_pending = 0; // DPCs queued or running
bool g_stopping = false;
bool g_running = false;

std::atomic<unsigned> g_realtimeThreads{0}; // processors that got real-time scheduling

// Set once by ProcessorThread, so that Drain can refuse a wait that could never end.
thread_local bool t_onDpcThread = false;

std::atomic_ref<ULONG_PTR> DataOf(PKDPC dpc) {
    return std::atomic_ref<ULONG_PTR>(dpc->DpcData);
}

// Takes dpc off processor p's queue; g_mutex held.
void Unlink(Processor& p, PKDPC dpc) {
    // With A, B, C queued, removing C stops with prev at B: B's Next becomes null and tail moves
    // back to B. Removing a sole entry leaves both head and tail null.
    KDPC* prev = nullptr;
    for (KDPC* d = p.head; d != nullptr; prev = d, d = d->Next) {
        if (d != dpc)
            continue;
        (prev == nullptr ? p.head : prev->Next) = d->Next;
        if (p.tail == d)
            p.tail = prev;
        break;
    }
    dpc->Next = nullptr;
}

// Call with g_mutex held, once for each DPC counted by KeInsertQueueDpc, whether it ran, was
// removed or was forgotten. A missed call would leave Drain waiting forever.
void Finished() {
    if (--g_pending == 0)
        g_idle.notify_all();
}

void ProcessorThread(Processor* p, unsigned number, bool realtime) {
    if (realtime && platform::rt::RaiseCallingThread(platform::rt::kDpcPriority))
        g_realtimeThreads.fetch_add(1, std::memory_order_acq_rel);
    t_onDpcThread = true;
    platform::irql::Set(DISPATCH_LEVEL);
    std::unique_lock lock(g_mutex);
    for (;;) {
        p->work.wait(lock, [&] { return p->head != nullptr || g_stopping; });
        // An empty queue here means stopping, so a processor leaves only after running what is
        // still queued.
        if (p->head == nullptr)
            break;
        KDPC* dpc = p->head;
        p->head = dpc->Next;
        if (p->head == nullptr)
            p->tail = nullptr;
        dpc->Next = nullptr;
        // Everything the call needs is copied while the lock is held. Once DpcData is 0 and the
        // lock is released, the DPC may be queued again with new arguments, or its routine may
        // free it, so it is not dereferenced afterwards.
        const PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext;
        PVOID arg1 = dpc->SystemArgument1;
        PVOID arg2 = dpc->SystemArgument2;
        DataOf(dpc).store(0, std::memory_order_release);
        lock.unlock();
        // Runs without g_mutex, because the routine may itself call KeInsertQueueDpc, which takes
        // that mutex.
        routine(dpc, context, arg1, arg2);
        if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
            platform::VerifierFail("KDPC routine", "DPC %p returned at IRQL %u on processor %u",
                                   static_cast<void*>(dpc), KeGetCurrentIrql(), number);
            // Restores the level so that the next DPC on this thread does not inherit the wrong
            // one.
            platform::irql::Set(DISPATCH_LEVEL);
        }
        lock.lock();
        // Counted down only after the routine returns. If the routine queued another DPC,
        // g_pending went from 1 to 2 and now drops to 1, so a waiter does not see 0 too early.
        Finished();
    }
}

} // namespace

namespace platform::dpc {

void Start(unsigned processors, bool realtime) {
    std::lock_guard lock(g_mutex);
    g_stopping = false;
    g_running = true;
    g_pending = 0;
    // Reset before any thread exists, since the threads add to it without taking g_mutex.
    g_realtimeThreads.store(0, std::memory_order_release);
    for (unsigned i = 0; i < processors; ++i) {
        g_processors.push_back(std::make_unique<Processor>());
        Processor* p = g_processors.back().get();
        p->thread = std::thread(ProcessorThread, p, i, realtime);
    }
}

bool HasRealtimePriority() {
    std::lock_guard lock(g_mutex);
    return !g_processors.empty() && g_realtimeThreads.load(std::memory_order_acquire) == g_processors.size();
}

unsigned ProcessorCount() {
    std::lock_guard lock(g_mutex);
    return static_cast<unsigned>(g_processors.size());
}

void Stop() {
    // Lets queued DPCs finish while insertion is still allowed, because they may queue more.
    Drain();
    {
        std::lock_guard lock(g_mutex);
        g_stopping = true;
        g_running = false;
        for (auto& p : g_processors)
            p->work.notify_all();
    }
    // Joined without g_mutex, which the threads need in order to wake and leave. The processors
    // can be destroyed only after this, as destroying a joinable std::thread terminates the
    // process.
    for (auto& p : g_processors)
        p->thread.join();
    std::lock_guard lock(g_mutex);
    g_processors.clear();
}

void Drain() {
    // The calling DPC is itself counted in g_pending until it returns, so waiting here would
    // deadlock.
    if (t_onDpcThread) {
        VerifierFail("KeFlushQueuedDpcs", "waits for the DPCs from a DPC");
        return;
    }
    std::unique_lock lock(g_mutex);
    g_idle.wait(lock, [] { return g_pending == 0; });
}

bool OnDpcThread() {
    return t_onDpcThread;
}

// Matches DPCs whose first byte lies in the half-open range: for 0x1000 and length 0x100, 0x10FF
// matches and 0x1100 does not. A DPC already running is off its queue and is not found.
void ForgetQueuedIn(const void* start, std::size_t length, const char* call) {
    const auto lo = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t hi = lo + length;
    std::lock_guard lock(g_mutex);
    for (auto& p : g_processors) {
        for (KDPC* d = p->head; d != nullptr;) {
            // Saved first because Unlink clears d->Next.
            KDPC* next = d->Next;
            const auto at = reinterpret_cast<std::uintptr_t>(d);
            if (at >= lo && at < hi) {
                VerifierFail(call, "frees memory at %p holding DPC %p, which is still queued", start,
                             static_cast<void*>(d));
                Unlink(*p, d);
                Finished();
            }
            d = next;
        }
    }
}

} // namespace platform::dpc

// Must not be used on a queued DPC: clearing Next would cut off the entries behind it.
void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    dpc->Type = 0x13;
    dpc->Importance = 1;
    dpc->Number = 0;
    dpc->Reserved = 0;
    dpc->Next = nullptr;
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
    dpc->SystemArgument1 = nullptr;
    dpc->SystemArgument2 = nullptr;
    DataOf(dpc).store(0, std::memory_order_release);
}

BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID systemArgument1, PVOID systemArgument2) {
    std::lock_guard lock(g_mutex);
    // A DPC that is already queued keeps its first arguments and its place; the caller gets FALSE.
    if (!g_running || g_processors.empty() || DataOf(dpc).load(std::memory_order_acquire) != 0)
        return FALSE;
    // Numbers past the end go to the last processor: with 4 processors, 7 becomes 3.
    const std::size_t number = dpc->Number < g_processors.size() ? dpc->Number : g_processors.size() - 1;
    Processor& p = *g_processors[number];
    dpc->SystemArgument1 = systemArgument1;
    dpc->SystemArgument2 = systemArgument2;
    dpc->Next = nullptr;
    DataOf(dpc).store(number + 1, std::memory_order_release);
    (p.tail == nullptr ? p.head : p.tail->Next) = dpc;
    p.tail = dpc;
    ++g_pending;
    p.work.notify_one();
    return TRUE;
}

// Succeeds only while the DPC still waits in a queue; once its routine has been started, DpcData
// is 0 and the answer is FALSE. A DpcData of 3 selects g_processors[2].
BOOLEAN KeRemoveQueueDpc(PKDPC dpc) {
    std::lock_guard lock(g_mutex);
    const ULONG_PTR data = DataOf(dpc).load(std::memory_order_acquire);
    if (data == 0 || data > g_processors.size())
        return FALSE;
    Unlink(*g_processors[data - 1], dpc);
    DataOf(dpc).store(0, std::memory_order_release);
    Finished();
    return TRUE;
}

// Applies from the next insertion; a DPC already queued stays where DpcData says it is.
void KeSetTargetProcessorDpc(PKDPC dpc, UCHAR number) {
    dpc->Number = number;
}

void KeFlushQueuedDpcs() {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        platform::VerifierFail("KeFlushQueuedDpcs", "called at IRQL %u, not PASSIVE_LEVEL",
                               KeGetCurrentIrql());
    else
        platform::dpc::Drain();
}
