// System thread routines built as kernel code, for the system thread tests.
#pragma once

#include "platform/kernel/nt_types.h"

struct DeepExit {
    int depth;
    NTSTATUS exitStatus;
    LONG reached;  // set just before PsTerminateSystemThread
    LONG returned; // stays 0: nothing after PsTerminateSystemThread runs
};

// PASSIVE_LEVEL, as a system thread's start routine; context: DeepExit.
void DeepExitRoutine(PVOID context);
