// The formatter of programs' UTF-16 text: printf-style conversions into a WCHAR buffer.
//
// Format: % [flags - + space # 0] [width or *] [.precision or .*] [length] conversion.
//   d i        signed integer          u x X o   unsigned integer
//   c          a WCHAR (%hc a char)    C         a char
//   s          WCHAR text (%hs: 8-bit UTF-8 text, %ls and %ws: WCHAR text)
//   S          8-bit UTF-8 text        p         a pointer, 16 upper-case hex digits
//   f F e E g G  a double              %%        a percent sign
// Integer widths are the platform's: no length and `l` read 32 bits (int, LONG, DWORD), `ll`, `I64`
// and `j` 64 bits, `z`, `t` and `I` pointer size, `h` and `hh` 16 and 8 bits. A null text prints
// "(null)"; a precision bounds the units a text prints. Anything after a % that is not a conversion is
// copied as it stands. There is no %n.
//
// Every output is terminated. wsprintfW writes at most kWsprintfMaxUnits units and the terminator, so
// its buffer must hold kWsprintfMaxUnits + 1 units unless the caller knows the output is shorter; the
// bounded forms take the buffer's size in units (terminator included) and cut the output to fit, never
// splitting a surrogate pair. Each answers the units written, the terminator not counted.
#pragma once

#include "platform/win32/win_types.h"

#include <cstdarg>

inline constexpr int kWsprintfMaxUnits = 1024;

int wsprintfW(LPWSTR buffer, LPCWSTR format, ...);
int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args);
// units <= 0 or a null buffer writes nothing and answers 0.
int wnsprintfW(LPWSTR buffer, int units, LPCWSTR format, ...);
int wvnsprintfW(LPWSTR buffer, int units, LPCWSTR format, va_list args);
