// Processor-level services of the kernel platform: interrupt request levels (tracked per thread),
// spin locks, dispatcher objects (events, timers), DPCs, the machine clock and waits, interlocked
// operations. The records below are embedded in driver records, so their size is fixed here; their
// fields belong to the platform.
//
// Each routine states the IRQL it may be called at. The platform's verifier stops the run with a
// message naming the call when a rule is broken (see platform/sim/verifier.h).
#pragma once

#include "platform/kernel/nt_types.h"

#include <atomic>

// ---- IRQL ----------------------------------------------------------------------------------------
inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL LOW_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;
inline constexpr KIRQL HIGH_LEVEL = 15;

KIRQL KeGetCurrentIrql();                        // any IRQL
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql); // newIrql >= current, else the verifier stops
void KeLowerIrql(KIRQL newIrql);                 // newIrql <= current, else the verifier stops
KIRQL KeRaiseIrqlToDpcLevel();

// ---- spin locks ----------------------------------------------------------------------------------
// A spin lock word: 0 when free, else the owning thread's token. Real mutual exclusion between
// threads; acquiring raises to DISPATCH_LEVEL. Not recursive: a second acquisition by the owner stops.
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

void KeInitializeSpinLock(PKSPIN_LOCK lock);              // any IRQL
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql); // <= DISPATCH_LEVEL
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql);  // DISPATCH_LEVEL, lock held
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);       // DISPATCH_LEVEL
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);     // DISPATCH_LEVEL, lock held

// ---- dispatcher objects --------------------------------------------------------------------------
enum EVENT_TYPE : LONG { NotificationEvent = 0, SynchronizationEvent = 1 };
enum KWAIT_REASON : LONG { Executive = 0, UserRequest = 6 };

// Common head of every object a thread can wait on (events, timers, threads).
struct DISPATCHER_HEADER {
    UCHAR Type; // platform's object type
    UCHAR Reserved[3];
    LONG SignalState; // accessed atomically by the platform
    ULONG_PTR Waiters;
};

struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

inline constexpr LONG IO_NO_INCREMENT = 0;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state); // any IRQL
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);     // <= DISPATCH_LEVEL; previous state
LONG KeResetEvent(PRKEVENT event);                                      // <= DISPATCH_LEVEL; previous state
void KeClearEvent(PRKEVENT event);                                      // <= DISPATCH_LEVEL
LONG KeReadStateEvent(PRKEVENT event);                                  // <= DISPATCH_LEVEL

// Waits for an event, a timer or a thread. timeout: null waits for ever; negative is relative, positive
// absolute, in 100 ns units of the machine clock; zero only tests. Returns STATUS_SUCCESS or
// STATUS_TIMEOUT. IRQL: <= APC_LEVEL, or DISPATCH_LEVEL with a zero time-out.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);

// ---- DPCs ----------------------------------------------------------------------------------------
// A DPC runs its routine at DISPATCH_LEVEL on one of the machine's DPC threads (its processors).
struct KDPC;
using PKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC dpc, PVOID deferredContext, PVOID systemArgument1,
                                    PVOID systemArgument2);

struct KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;
    ULONG Reserved;
    KDPC* Next; // platform's queue link
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    ULONG_PTR DpcData; // 0 when not queued; accessed atomically by the platform
};

void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);        // any IRQL
BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID systemArgument1, PVOID systemArgument2); // any IRQL
BOOLEAN KeRemoveQueueDpc(PKDPC dpc);                                               // any IRQL
// Chooses the processor (DPC thread) that runs the DPC; by default a DPC runs on processor 0. A number
// beyond the machine's processors runs on the last one.
void KeSetTargetProcessorDpc(PKDPC dpc, UCHAR number);
// Returns once every DPC queued before the call (and those they queue) has run. PASSIVE_LEVEL.
void KeFlushQueuedDpcs();

// ---- timers --------------------------------------------------------------------------------------
enum TIMER_TYPE : LONG { NotificationTimer = 0, SynchronizationTimer = 1 };

struct KTIMER {
    DISPATCHER_HEADER Header;
    ULONGLONG DueTime; // absolute, 100 ns units of the machine clock
    KTIMER* Next;      // platform's timer list link
    PKDPC Dpc;
    LONG Period; // ms, 0 for a one-shot timer
    ULONG Inserted;
};
using PKTIMER = KTIMER*;

void KeInitializeTimer(PKTIMER timer);                    // any IRQL
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type); // any IRQL
// Due time: negative relative, positive absolute (100 ns units of the machine clock). Setting a timer
// clears its state. Returns TRUE when the timer was already set (it is set again with the new time).
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);                  // <= DISPATCH_LEVEL
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc); // <= DISPATCH_LEVEL
BOOLEAN KeCancelTimer(PKTIMER timer);    // <= DISPATCH_LEVEL; TRUE when it was set
BOOLEAN KeReadStateTimer(PKTIMER timer); // <= DISPATCH_LEVEL

// ---- the machine clock ---------------------------------------------------------------------------
// One clock for the machine: real time, or advanced by the test (platform/sim/clock.h).
void KeQuerySystemTime(PLARGE_INTEGER currentTime); // 100 ns units since boot of the machine
ULONGLONG KeQueryInterruptTime();                   // 100 ns units since boot
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
void KeStallExecutionProcessor(ULONG microseconds); // busy wait (returns at once on a test clock); any IRQL
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable,
                                PLARGE_INTEGER interval); // <= APC_LEVEL

// ---- interlocked operations ----------------------------------------------------------------------
inline LONG InterlockedIncrement(LONG volatile* v) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(v)).fetch_add(1, std::memory_order_acq_rel) + 1;
}
inline LONG InterlockedDecrement(LONG volatile* v) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(v)).fetch_sub(1, std::memory_order_acq_rel) - 1;
}
inline LONG InterlockedExchange(LONG volatile* v, LONG value) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(v)).exchange(value, std::memory_order_acq_rel);
}
inline LONG InterlockedExchangeAdd(LONG volatile* v, LONG value) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(v)).fetch_add(value, std::memory_order_acq_rel);
}
inline LONG InterlockedCompareExchange(LONG volatile* v, LONG exchange, LONG comparand) {
    std::atomic_ref<LONG>(*const_cast<LONG*>(v))
        .compare_exchange_strong(comparand, exchange, std::memory_order_acq_rel);
    return comparand;
}
inline LONG InterlockedOr(LONG volatile* v, LONG value) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(v)).fetch_or(value, std::memory_order_acq_rel);
}
inline LONG InterlockedAnd(LONG volatile* v, LONG value) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(v)).fetch_and(value, std::memory_order_acq_rel);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
    return std::atomic_ref<PVOID>(*const_cast<PVOID*>(target)).exchange(value, std::memory_order_acq_rel);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand) {
    std::atomic_ref<PVOID>(*const_cast<PVOID*>(target))
        .compare_exchange_strong(comparand, exchange, std::memory_order_acq_rel);
    return comparand;
}
