// The kernel's printf-style formatter. Each conversion is parsed by the parser both formatters share
// (format.h) and its argument read with the platform's widths; integers and floating-point values are then
// printed by snprintf with a conversion rebuilt from the parsed flags, UTF-16 text is converted to UTF-8 and
// padded here.
#include "platform/kernel/internal/format.h"

#include "platform/kernel/internal/utf16.h"
#include "platform/kernel/nt_types.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace platform::fmt {
namespace {

using Spec = Conversion;

// The conversion's flags as printf writes them.
std::string Flags(const Spec& s) {
    std::string f;
    f += s.left ? "-" : "";
    f += s.plus ? "+" : "";
    f += s.space ? " " : "";
    f += s.alternate ? "#" : "";
    f += s.zero ? "0" : "";
    return f;
}

// Appends text padded to the conversion's width (counted in code points).
void Pad(std::string& out, const Spec& s, const std::string& text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter counts
    // once and gets 4 fill spaces at width 5.
    std::size_t points = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++points;
    const bool left = s.left;
    const std::size_t fill = s.width > 0 && static_cast<std::size_t>(s.width) > points ? s.width - points : 0;
    if (!left)
        out.append(fill, ' ');
    out += text;
    if (left)
        out.append(fill, ' ');
}

// The type of value must agree with lengthText, since snprintf reads it by that text. Integers
// arrive widened to 64 bits with "ll": %08x becomes %08llx, and 0x1F prints as 0000001f.
std::string Printf(const Spec& s, const char* lengthText, char conversion, auto value) {
    std::string f = "%" + Flags(s);
    // A negative width or precision means none was given; a precision of 0 is meaningful and is
    // passed on.
    if (s.width >= 0)
        f += std::to_string(s.width);
    if (s.precision >= 0)
        f += "." + std::to_string(s.precision > 256 ? 256 : s.precision);
    f += lengthText;
    f += conversion;
    char buffer[512];
    // snprintf ends the text within the buffer, so at most 511 characters come back. Integers stay
    // well below that because width and precision are each held to 256.
    std::snprintf(buffer, sizeof buffer, f.c_str(), value);
    return buffer;
}

// The text of a string argument: up to the terminating null or the precision (in units), as UTF-8.
template <typename Char>
std::string Text(const Spec& s, const Char* text) {
    if (text == nullptr)
        return "(null)";
    std::size_t units = 0;
    // The precision is tested before the unit is read, so %.4s works on an array of four
    // characters without a terminator.
    while ((s.precision < 0 || units < static_cast<std::size_t>(s.precision)) && text[units] != 0)
        ++units;
    if constexpr (sizeof(Char) == 1)
        return std::string(text, units);
    else
        return utf16::ToUtf8(text, units);
}

} // namespace

std::string FormatV(const char* format, va_list args, std::size_t maxBytes) {
    std::string out;
    va_list ap;
    // Works on a copy, so the caller's list is not advanced.
    va_copy(ap, args);
    const char* p = format == nullptr ? "" : format;
    // The limit is checked between conversions, so the last one may run past maxBytes; the resize
    // after the loop trims the excess.
    while (*p != 0 && out.size() < maxBytes) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        // Keeps the position of the percent sign so that a conversion not handled here can be
        // copied out as written.
        const char* start = p++;
        // Moves p past the conversion. The parser gets the same argument list, so whatever it
        // takes from it is not read again below.
        Spec s = ParseConversion(p, &ap);
        if (s.width > 256)
            s.width = 256; // within what one conversion prints here
        const char c = static_cast<char>(s.conversion);
        // The format ended inside a conversion: the unfinished text is output as it stands.
        if (c == 0) {
            out.append(start, p);
            break;
        }
        switch (c) {
        case 'd':
        case 'i': {
            long long v = 0;
            switch (s.length) {
            case Length::Char:
                // Variadic char and short arguments arrive promoted to int, so they are read as
                // int and then narrowed: 300 under a Char length prints as 44.
                v = static_cast<signed char>(va_arg(ap, int));
                break;
            case Length::Short:
                v = static_cast<short>(va_arg(ap, int));
                break;
            case Length::LongLong:
                v = va_arg(ap, long long);
                break;
            case Length::Size:
                v = static_cast<long long>(va_arg(ap, std::intptr_t));
                break;
            default:
                // Length::Long has no case of its own and lands here, because the platform's LONG
                // is 32 bits even where the host's long is 64.
                v = static_cast<LONG>(va_arg(ap, int));
                break;
            }
            out += Printf(s, "ll", c, v);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            unsigned long long v = 0;
            switch (s.length) {
            case Length::Char:
                v = static_cast<unsigned char>(va_arg(ap, unsigned));
                break;
            case Length::Short:
                v = static_cast<unsigned short>(va_arg(ap, unsigned));
                break;
            case Length::LongLong:
                v = va_arg(ap, unsigned long long);
                break;
            case Length::Size:
                v = va_arg(ap, std::uintptr_t);
                break;
            default:
                // Narrowing to ULONG before widening avoids sign extension: -1 under %x prints
                // ffffffff, not sixteen digits.
                v = static_cast<ULONG>(va_arg(ap, unsigned));
                break;
            }
            out += Printf(s, "ll", c, v);
            break;
        }
        case 'p': {
            // A fresh Spec replaces the parsed one, so flags, width and precision written with %p
            // have no effect; 0x1A2B prints as 0000000000001A2B.
            Spec ps;
            ps.zero = true;
            ps.width = 16;
            out +=
                Printf(ps, "ll", 'X',
                       static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(va_arg(ap, void*))));
            break;
        }
        case 'c':
        case 'C': {
            const unsigned v = va_arg(ap, unsigned);
            const bool wide = c == 'C' || s.length == Length::Wide || s.length == Length::Long;
            // One UTF-16 unit is converted by itself, so a character that needs a surrogate pair
            // cannot be printed through a single %C.
            const char16_t unit = static_cast<char16_t>(v);
            Pad(out, s, wide ? utf16::ToUtf8(&unit, 1) : std::string(1, static_cast<char>(v)));
            break;
        }
        case 's':
        case 'S': {
            // This choice also fixes the pointer type read from the list, so it must match what
            // the caller passed.
            const bool wide = c == 'S' || s.length == Length::Wide || s.length == Length::Long;
            if (wide)
                Pad(out, s, Text(s, va_arg(ap, const char16_t*)));
            else
                Pad(out, s, Text(s, va_arg(ap, const char*)));
            break;
        }
        case 'Z': {
            if (s.length != Length::Wide) {
                out.append(start, p); // counted 8-bit strings are not part of this platform
                break;
            }
            const auto* u = va_arg(ap, const UNICODE_STRING*);
            if (u == nullptr || u->Buffer == nullptr) {
                Pad(out, s, "(null)");
            } else {
                // Length counts bytes and the buffer need not be null-terminated: a Length of 10
                // gives 5 units, and a precision of 3 cuts that to 3.
                std::size_t units = u->Length / sizeof(WCHAR);
                if (s.precision >= 0 && units > static_cast<std::size_t>(s.precision))
                    units = static_cast<std::size_t>(s.precision);
                Pad(out, s, utf16::ToUtf8(u->Buffer, units));
            }
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            // A float argument arrives promoted to double, so only long double needs a read of its
            // own.
            if (s.length == Length::LongDouble)
                out += Printf(s, "L", c, va_arg(ap, long double));
            else
                out += Printf(s, "", c, va_arg(ap, double));
            break;
        // Nothing is written through the pointer. It is still taken from the list so that later
        // conversions read their own arguments.
        case 'n':
            (void)va_arg(ap, void*);
            break;
        case '%':
            out += '%';
            break;
        default:
            // An unknown conversion is echoed, and no argument is read for it here.
            out.append(start, p);
            break;
        }
    }
    va_end(ap);
    if (out.size() > maxBytes)
        out.resize(maxBytes);
    return out;
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = FormatV(format, args);
    va_end(args);
    return s;
}

} // namespace platform::fmt
