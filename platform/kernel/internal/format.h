// Platform-internal: the kernel's bounded printf-style formatter (DbgPrint and others). Conversions
// are those of printf (d i u o x X c s p e f g %, flags, width and precision, also as *), with the
// platform's integer widths: no length or `l` reads a 32-bit value (LONG, ULONG), `ll`, `I64` and `j` a
// 64-bit one, `z`, `t` and `I` a pointer-sized one, `h` and `hh` 16 and 8 bits. UTF-16 text: %ws, %ls
// and %S take a const WCHAR* (char16_t), %wc, %lc and %C a WCHAR, %wZ a UNICODE_STRING*. %p prints 16
// upper-case hex digits. %n is not supported (its argument is skipped). Not for system code.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace platform::fmt {

// At most maxBytes bytes of output (longer output is cut).
std::string FormatV(const char* format, va_list args, std::size_t maxBytes = 4096);
std::string Format(const char* format, ...);

} // namespace platform::fmt
