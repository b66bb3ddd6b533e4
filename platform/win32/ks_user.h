// What a program calls to reach Kernel Streaming filters beyond the plain file calls: a filter is
// opened with CreateFileW on its device interface path (SetupDi lists the paths under KSCATEGORY_AUDIO),
// its properties are read and set with DeviceIoControl(IOCTL_KS_PROPERTY, ...), and its pins are
// created with KsCreatePin and streamed with DeviceIoControl(IOCTL_KS_WRITE_STREAM or
// IOCTL_KS_READ_STREAM, ...) and an OVERLAPPED record (platform/portcls/ks_requests.h has the requests
// and their records). A pin's handle takes overlapped requests when its filter's handle was opened with
// FILE_FLAG_OVERLAPPED.
#pragma once

#include "platform/portcls/ks_requests.h"
#include "platform/win32/win_types.h"

// Creates a pin on filter: connect is followed directly by the pin's KSDATAFORMAT (FormatSize bytes).
// ERROR_SUCCESS with *pin a handle of the calling process (closed with CloseHandle), or the error of
// the refusal: ERROR_INVALID_PARAMETER for a missing argument or a format shorter than its head, the
// pin creation's status as an error otherwise (an unknown pin, a pin without streams, no room for
// another instance, a format the pin does not take...). desiredAccess is passed on and not checked.
DWORD KsCreatePin(HANDLE filter, const KSPIN_CONNECT* connect, ACCESS_MASK desiredAccess, HANDLE* pin);
