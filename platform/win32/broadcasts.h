// What the machine tells every top-level window (hidden ones included), sent to each in turn from the
// thread that made the event (sim::power, sim::desktop::endSession):
// - WM_POWERBROADCAST, wParam the event: PBT_APMSUSPEND before the machine sleeps (before its devices
//   are told); PBT_APMRESUMEAUTOMATIC then PBT_APMRESUMESUSPEND once it is awake again (after its
//   devices are), and also after a sleep a driver refused (the devices are back at work then too).
//   Answers are not used: a program cannot refuse a sleep.
// - WM_QUERYENDSESSION (lParam ENDSESSION_LOGOFF for a log-off, else 0) to each window; a window that
//   answers FALSE (and still exists) cancels the session's end: the asking stops and the windows asked so far
//   receive WM_ENDSESSION with wParam FALSE. When all answered TRUE, each receives WM_ENDSESSION with wParam
//   TRUE (same lParam). The end of a session does not end the programs.
#pragma once

#include "platform/win32/window_types.h"

inline constexpr WPARAM PBT_APMQUERYSUSPEND = 0x0000;
inline constexpr WPARAM PBT_APMQUERYSTANDBY = 0x0001;
inline constexpr WPARAM PBT_APMSUSPEND = 0x0004;
inline constexpr WPARAM PBT_APMSTANDBY = 0x0005;
inline constexpr WPARAM PBT_APMRESUMESUSPEND = 0x0007;
inline constexpr WPARAM PBT_APMPOWERSTATUSCHANGE = 0x000A;
inline constexpr WPARAM PBT_APMRESUMEAUTOMATIC = 0x0012;

inline constexpr LPARAM ENDSESSION_LOGOFF = static_cast<LPARAM>(0x80000000u);
