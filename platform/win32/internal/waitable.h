// Platform-internal: the objects a user-mode wait takes (events and threads) and the thread object
// type of the layer. Not for system code.
#pragma once

#include "platform/kernel/internal/object_header.h"
#include "platform/win32/win_types.h"

namespace platform::win32 {

// The thread objects of CreateThread (threads.cpp).
const ob::ObjectType* ThreadObjectType();

// The waitable object of a handle of the calling process, referenced (ObDereferenceObject), when the
// handle names an event or a thread and grants SYNCHRONIZE. Else a status: STATUS_INVALID_HANDLE, or
// STATUS_ACCESS_DENIED.
NTSTATUS ReferenceWaitable(HANDLE handle, DISPATCHER_HEADER** object);

} // namespace platform::win32
