// What the Kernel Streaming tests and the KS request fuzzer do as a program beyond the plain Win32
// calls. Not gtest code. The calling thread must be bound to process.
#pragma once

#include "platform/kernel/nt_types.h"
#include "platform/kernel/process.h"

namespace kstest {

// A pin creation whose name carries exactly these bytes after the pin name (where KsCreatePin would
// copy a KSPIN_CONNECT and FormatSize bytes of format): for requests that claim more than they bring.
// The name and the records NtCreateFile reads are placed in process's own memory. Answers the status.
NTSTATUS CreatePinFromBytes(PEPROCESS process, HANDLE filter, const void* binary, ULONG bytes, HANDLE* pin);

} // namespace kstest
