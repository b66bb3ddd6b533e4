// sim::desktop's own helper, shared by its files (not for tests): waiting until the thread that
// received an event has handled it. The caller's own queue is served here, another thread's process
// is waited for (up to 10 s real time). True at once for no window.
#pragma once

#include "platform/win32/window_types.h"

namespace sim::desktop::detail {

bool Settle(HWND delivered);

} // namespace sim::desktop::detail
