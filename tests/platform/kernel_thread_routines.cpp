// A system thread routine built as kernel code (no exceptions, no RTTI), which ends its thread from
// several calls deep with PsTerminateSystemThread.
#include "tests/platform/kernel_thread_routines.h"

#include "platform/kernel/kernel.h"

namespace {

void Descend(DeepExit* d, int depth) {
    if (depth < 0)
        return;
    if (depth == 0) {
        InterlockedExchange(&d->reached, 1);
        PsTerminateSystemThread(d->exitStatus);
    }
    Descend(d, depth - 1);
    InterlockedExchange(&d->returned, 1); // not reached
}

} // namespace

void DeepExitRoutine(PVOID context) {
    auto* d = static_cast<DeepExit*>(context);
    Descend(d, d->depth);
}
