// Debug output of the kernel platform. Every message is kept in the machine's kernel log with its
// component and level (platform/sim/kernel_log.h reads it); any IRQL. Formats are those of printf (%d,
// %u, %x, %X, %s, %c, %p, widths, precision and flags) with the platform's integer widths: %ld and %lu
// read a 32-bit LONG/ULONG, %lld and %I64d a 64-bit value, %zu and %Iu a SIZE_T; plus %ws / %ls / %S for
// UTF-16 text (const WCHAR*), %wc for a WCHAR and %wZ for a UNICODE_STRING*. Because of those, the
// compiler's printf format check does not apply to these routines.
#pragma once

#include "platform/kernel/nt_types.h"

#include <cstdarg>

inline constexpr ULONG DPFLTR_IHVAUDIO_ID = 79;
inline constexpr ULONG DPFLTR_DEFAULT_ID = 101; // DbgPrint's component
inline constexpr ULONG DPFLTR_ERROR_LEVEL = 0;
inline constexpr ULONG DPFLTR_WARNING_LEVEL = 1;
inline constexpr ULONG DPFLTR_TRACE_LEVEL = 2;
inline constexpr ULONG DPFLTR_INFO_LEVEL = 3;

// Return STATUS_SUCCESS.
ULONG DbgPrintEx(ULONG componentId, ULONG level, PCSTR format, ...);
ULONG vDbgPrintEx(ULONG componentId, ULONG level, PCSTR format, va_list args);
ULONG DbgPrint(PCSTR format, ...); // component DPFLTR_DEFAULT_ID, level DPFLTR_INFO_LEVEL
