// The Win32 user-mode layer as programs include it: every area of platform/win32 that programs call.
#pragma once

#include "platform/win32/current_process.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/device_io.h"
#include "platform/win32/handles.h"
#include "platform/win32/last_error.h"
#include "platform/win32/mm_time.h"
#include "platform/win32/modules.h"
#include "platform/win32/program_start.h"
#include "platform/win32/registry.h"
#include "platform/win32/setupapi.h"
#include "platform/win32/sync.h"
#include "platform/win32/threads.h"
#include "platform/win32/win_types.h"
