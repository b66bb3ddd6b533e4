// Counted UTF-16 strings (UNICODE_STRING) and bounded UTF-16 formatting for kernel code.
//
// RtlStringCchPrintfW formats into a buffer of cchDest characters and always terminates it. Conversions:
//   %ls %ws %s  a null-terminated UTF-16 string (PCWSTR; "(null)" for null)
//   %hs %S      a null-terminated 8-bit string
//   %wZ         a PUNICODE_STRING
//   %c          a UTF-16 character (as int); %hc an 8-bit one
//   %d %i %u %x %X  32-bit integers; with ll or I64 64-bit ones, with z or I pointer-sized ones; l and h
//               are accepted and keep 32 bits (LONG is 32-bit)
//   %p          a pointer, 16 hex digits
//   %%          a percent sign
// with the flags '-', '0', '+', ' ', a width and a precision (digits or '*'). An unknown conversion is
// STATUS_INVALID_PARAMETER. Output that does not fit is cut and answers STATUS_BUFFER_OVERFLOW.
//
// All routines run at any IRQL, except those that allocate or free (paged pool: <= APC_LEVEL).
#pragma once

#include "platform/kernel/nt_types.h"
#include "platform/kernel/pool.h"

#include <cstdarg>

// Pool tag of the strings the Rtl routines allocate (RtlDuplicateUnicodeString); RtlFreeUnicodeString
// frees them.
inline constexpr ULONG RTL_STRING_POOL_TAG = PoolTag("Strg");

// Characters of a null-terminated UTF-16 string (0 for null).
SIZE_T RtlUtf16Length(PCWSTR s);

// Points destination at source (not copied); lengths in bytes without / with the terminating null.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
// Copies as much of source as fits into destination's buffer, terminating it when there is room; a null
// source makes destination empty.
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
// Appends; STATUS_BUFFER_TOO_SMALL (destination unchanged) when it does not fit.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);

inline constexpr ULONG RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE = 1;
// A copy of source in paged pool (tag RTL_STRING_POOL_TAG), terminated when flags ask for it.
NTSTATUS RtlDuplicateUnicodeString(ULONG flags, PCUNICODE_STRING source, PUNICODE_STRING destination);
// Frees a string an Rtl routine allocated and empties it.
void RtlFreeUnicodeString(PUNICODE_STRING string);

// Bounded formatting (see the top of this file).
NTSTATUS RtlStringCchPrintfW(PWSTR dest, SIZE_T cchDest, PCWSTR format, ...);
NTSTATUS RtlStringCchVPrintfW(PWSTR dest, SIZE_T cchDest, PCWSTR format, va_list args);
// Copies at most cchDest - 1 characters and terminates; STATUS_BUFFER_OVERFLOW when cut.
NTSTATUS RtlStringCchCopyW(PWSTR dest, SIZE_T cchDest, PCWSTR source);
// *length := characters before the terminator; STATUS_INVALID_PARAMETER when none within cchMax.
NTSTATUS RtlStringCchLengthW(PCWSTR s, SIZE_T cchMax, SIZE_T* length);
