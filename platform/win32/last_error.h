// The calling thread's last error: set by the layer's calls that fail (and by some that succeed), read
// by the program. One value per OS thread.
#pragma once

#include "platform/win32/win_types.h"

DWORD GetLastError();
void SetLastError(DWORD error);
