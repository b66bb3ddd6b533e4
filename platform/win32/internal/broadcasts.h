// Platform-internal: the broadcasts of broadcasts.h, for the sim API. Not for system code.
#pragma once

#include "platform/win32/window_types.h"

namespace platform::win32::broadcasts {

// Sends WM_POWERBROADCAST with the event to every top-level window, each in turn.
void Power(WPARAM event);
// The session's end as broadcasts.h describes it; true when no window cancelled it.
bool EndSession(bool logoff);

} // namespace platform::win32::broadcasts
