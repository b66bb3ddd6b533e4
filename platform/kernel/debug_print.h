// Debug output of the kernel platform. Every message is kept in the machine's kernel log with its
// component and level (platform/sim/kernel_log.h reads it). Formats are those of printf (%d, %u, %x,
// %X, %s, %p, %ld, %lld, widths and flags) plus %ws / %ls / %wZ for UTF-16 text.
#pragma once

#include "platform/kernel/nt_types.h"

#include <cstdarg>

inline constexpr ULONG DPFLTR_IHVAUDIO_ID = 79;
inline constexpr ULONG DPFLTR_ERROR_LEVEL = 0;
inline constexpr ULONG DPFLTR_WARNING_LEVEL = 1;
inline constexpr ULONG DPFLTR_TRACE_LEVEL = 2;
inline constexpr ULONG DPFLTR_INFO_LEVEL = 3;

ULONG DbgPrintEx(ULONG componentId, ULONG level, PCSTR format, ...) __attribute__((format(printf, 3, 4)));
ULONG vDbgPrintEx(ULONG componentId, ULONG level, PCSTR format, va_list args);
ULONG DbgPrint(PCSTR format, ...) __attribute__((format(printf, 1, 2)));
