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

// ---- the conversion parser of both formatters (FormatV and RtlStringCchVPrintfW) -------------------

// The length of a conversion: none (32 bits), hh (8), h (16), l and I32 (32; wide for s and c), ll, I64
// and j (64), z, t and I (pointer-sized), w (wide text), L (long double).
enum class Length { None, Char, Short, Long, LongLong, Size, Wide, LongDouble };

// One conversion after its '%': its flags, width and precision (-1: none), length and conversion
// character (0 when the format ended inside the conversion).
struct Conversion {
    bool left = false, zero = false, plus = false, space = false, alternate = false;
    long width = -1;
    long precision = -1;
    Length length = Length::None;
    char32_t conversion = 0;
};

// Parses the conversion at p, just past its '%', for formats of 8-bit or UTF-16 characters; a width or
// precision of '*' takes an int argument from args (a negative width means left-justified, a negative
// precision none). p moves past what was read; numbers beyond 99999 stay at their first five digits.
template <typename Char>
Conversion ParseConversion(const Char*& p, va_list* args) {
    Conversion c;
    for (;; ++p) {
        if (*p == '-')
            c.left = true;
        else if (*p == '0')
            c.zero = true;
        else if (*p == '+')
            c.plus = true;
        else if (*p == ' ')
            c.space = true;
        else if (*p == '#')
            c.alternate = true;
        else
            break;
    }
    auto number = [&p] {
        long v = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            if (v < 100000)
                v = v * 10 + (*p - '0');
        return v;
    };
    if (*p == '*') {
        c.width = va_arg(*args, int);
        if (c.width < 0) {
            c.left = true;
            c.width = -c.width;
        }
        ++p;
    } else if (*p >= '0' && *p <= '9') {
        c.width = number();
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            const int precision = va_arg(*args, int);
            c.precision = precision < 0 ? -1 : precision;
            ++p;
        } else {
            c.precision = number();
        }
    }
    if (p[0] == 'h' && p[1] == 'h') {
        c.length = Length::Char;
        p += 2;
    } else if (p[0] == 'h') {
        c.length = Length::Short;
        ++p;
    } else if (p[0] == 'l' && p[1] == 'l') {
        c.length = Length::LongLong;
        p += 2;
    } else if (p[0] == 'l') {
        c.length = Length::Long;
        ++p;
    } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
        c.length = Length::LongLong;
        p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
        c.length = Length::Long;
        p += 3;
    } else if (p[0] == 'j') {
        c.length = Length::LongLong;
        ++p;
    } else if (p[0] == 'z' || p[0] == 't' || p[0] == 'I') {
        c.length = Length::Size;
        ++p;
    } else if (p[0] == 'w') {
        c.length = Length::Wide;
        ++p;
    } else if (p[0] == 'L') {
        c.length = Length::LongDouble;
        ++p;
    }
    if (*p != 0)
        c.conversion = static_cast<char32_t>(*p++);
    return c;
}

// ---- the 8-bit formatter ----------------------------------------------------------------------------

// At most maxBytes bytes of output (longer output is cut).
std::string FormatV(const char* format, va_list args, std::size_t maxBytes = 4096);
std::string Format(const char* format, ...);

} // namespace platform::fmt
