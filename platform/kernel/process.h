// Processes as the kernel sees them. Every thread runs in a process: a thread the simulation binds to a
// simulated user process (platform/sim/process.h) runs in it, every other thread (system threads, DPC
// processors, the clock) runs in the system process. A thread may attach to another process for a
// while (KeStackAttachProcess) to reach that process's address space, e.g. to withdraw a user view it
// mapped there; the current process is then the attached one until the matching detach.
//
// Process objects carry the object manager's common head: ObReferenceObject keeps one alive (its
// record, not its address space) after the process exited.
#pragma once

#include "platform/kernel/io_types.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/ob_handles.h"

// Answered by calls that would add to a process that has exited.
inline constexpr NTSTATUS STATUS_PROCESS_IS_TERMINATING = NtStatus(0xC000010A);

// What an attach saves: the process the thread was in before. Filled by KeStackAttachProcess, read by
// the matching KeUnstackDetachProcess; its fields belong to the platform.
struct KAPC_STATE {
    PEPROCESS SavedProcess;
    PEPROCESS AttachedProcess;
    ULONG_PTR Platform[4];
};
using PKAPC_STATE = KAPC_STATE*;
using PRKAPC_STATE = KAPC_STATE*;
using PRKPROCESS = EPROCESS*;

// The object type of processes (ObReferenceObjectByHandle).
extern POBJECT_TYPE* PsProcessType;

// Any IRQL. The process the calling thread runs in (or is attached to); never null while a machine runs.
PEPROCESS PsGetCurrentProcess();
inline PEPROCESS IoGetCurrentProcess() {
    return PsGetCurrentProcess();
}
// Any IRQL. The process's id (the system process is 4).
HANDLE PsGetProcessId(PEPROCESS process);
inline HANDLE PsGetCurrentProcessId() {
    return PsGetProcessId(PsGetCurrentProcess());
}

// <= DISPATCH_LEVEL. Makes process the calling thread's current process until KeUnstackDetachProcess
// with the same state; attaches nest. The caller must hold a reference on process.
void KeStackAttachProcess(PRKPROCESS process, PRKAPC_STATE apcState);
// <= DISPATCH_LEVEL. Undoes the innermost attach; the verifier reports a state that is not the
// innermost attach of the calling thread.
void KeUnstackDetachProcess(PRKAPC_STATE apcState);
