// Platform-internal: the kernel's thread object. A system thread's object is signalled when the thread
// ends; it lives while the thread runs and while a handle or reference holds it. Not for system code.
#pragma once

#include "platform/kernel/internal/kernel_handles.h"
#include "platform/kernel/io_types.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/system_thread.h"

#include <atomic>
#include <csetjmp>

struct ETHREAD {
    DISPATCHER_HEADER Header; // signalled when the thread has ended
    PEPROCESS Process;        // null: the system process
    NTSTATUS ExitStatus;      // valid once signalled
    PKSTART_ROUTINE StartRoutine;
    PVOID StartContext;
    std::atomic<long> references; // the running thread, each handle, each reference
    std::jmp_buf* exitJump;       // where PsTerminateSystemThread returns to; the thread's own
};

namespace platform::kthread {

// The calling thread's object, or null on a thread the kernel did not create.
PETHREAD Current();
void Reference(PETHREAD thread);
void Dereference(PETHREAD thread);
// The handle type of thread objects.
const khandle::ObjectType* ThreadHandleType();

// Machine shutdown: waits for every system thread to end.
void JoinAll();

} // namespace platform::kthread
