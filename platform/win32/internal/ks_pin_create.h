// Platform-internal: the pin creation under KsCreatePin (platform/win32/ks_user.h), from the bytes of
// the name's binary part as given, for the tests that send what a program could. Not for system code.
#pragma once

#include "platform/win32/win_types.h"

#include <cstddef>

namespace platform::win32 {

// Opens, relative to filter, the name KSSTRING_Pin "\" followed by bytes bytes of binary (written to
// the process's heap, padded to whole characters). Answers NtCreateFile's status; *pin the handle.
NTSTATUS CreatePinByName(HANDLE filter, const void* binary, std::size_t bytes, ACCESS_MASK desiredAccess,
                         HANDLE* pin);

} // namespace platform::win32
