// Debug output of user-mode code: each string is kept, with the id of the process that wrote it, in a
// log that the rig and tests read (sim::program::takeDebugOutput).
#pragma once

#include "platform/win32/win_types.h"

void OutputDebugStringA(LPCSTR text);
void OutputDebugStringW(LPCWSTR text);
