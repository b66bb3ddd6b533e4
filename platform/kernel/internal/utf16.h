// Platform-internal: UTF-16 (WCHAR, char16_t) text conversions of the platform. Unpaired surrogates
// and malformed UTF-8 become U+FFFD. Not for system code.
#pragma once

#include <cstddef>
#include <string>

namespace platform::utf16 {

// Units before the terminating null.
std::size_t Length(const char16_t* text);
std::string ToUtf8(const char16_t* text, std::size_t units);
std::string ToUtf8(const char16_t* text); // null-terminated
std::u16string FromUtf8(const std::string& text);

} // namespace platform::utf16
