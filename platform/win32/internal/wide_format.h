// Platform-internal: the UTF-16 formatter behind wsprintfW (conversions as wide_format.h documents), for
// the layer's own string class. Not for system code.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace platform::win32::text {

// At most maxUnits units of output (cut there, never inside a surrogate pair).
std::u16string FormatV(const char16_t* format, va_list args, std::size_t maxUnits);

} // namespace platform::win32::text
