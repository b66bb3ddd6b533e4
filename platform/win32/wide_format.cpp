// The UTF-16 formatter: one pass over the format. Texts are copied unit by unit (their width and
// precision count UTF-16 units); numbers are formatted by the C library from a rebuilt 8-bit
// conversion and widened (their output is ASCII).
#include "platform/win32/wide_format.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/win32/internal/wide_format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace platform::win32::text {
namespace {

// Widths and precisions above this are taken as this (the output is bounded far below it anyway).
constexpr int kMaxField = 4096;

enum class Length { None, Char, Short, Long, Wide, LongLong, Size };

// One conversion as ReadSpec parsed it. A '*' is already resolved to its number, so later steps
// read just the value itself from the arguments. Width 0 means none, but precision needs -1 for
// that, because 0 is a real precision: %.0s prints nothing.
struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    int width = 0;
    int precision = -1; // none
    Length length = Length::None;
};

// The output, cut at its bound.
class Output {
public:
    // The bound does not count a terminator; Write passes its buffer size less one for that
    // reason.
    explicit Output(std::size_t maxUnits) : max_(maxUnits) {}
    // Units past the bound are dropped silently, while FormatV still walks the rest of the format
    // and its arguments.
    void put(char16_t unit) {
        if (out_.size() < max_)
            out_.push_back(unit);
    }
    void put(const char16_t* units, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            put(units[i]);
    }
    void pad(std::size_t count, char16_t unit) {
        for (std::size_t i = 0; i < count && out_.size() < max_; ++i)
            out_.push_back(unit);
    }
    // A field: text padded to the conversion's width.
    void field(const char16_t* units, std::size_t count, const Spec& spec, char16_t padUnit = u' ') {
        // The width does not cut a longer text: width 5 with 3 units gives a fill of 2, width 2
        // with 3 units gives none. Without the comparison the unsigned subtraction would wrap to a
        // huge fill.
        const std::size_t width = static_cast<std::size_t>(spec.width);
        const std::size_t fill = width > count ? width - count : 0;
        if (!spec.left)
            pad(fill, padUnit);
        put(units, count);
        if (spec.left)
            pad(fill, u' ');
    }
    // Moves the text out, so it is called once, at the end. The test for empty covers a bound of
    // 0, where there is no last unit to look at.
    std::u16string take() {
        // A pair cut at the bound loses its first half as well.
        if (out_.size() == max_ && !out_.empty() && out_.back() >= 0xD800 && out_.back() <= 0xDBFF)
            out_.pop_back();
        return std::move(out_);
    }

private:
    std::size_t max_;
    std::u16string out_;
};

// Limits just the upper side; the callers pass values that are not negative.
int Clamp(int value) {
    return value > kMaxField ? kMaxField : value;
}

// The 8-bit conversion for the C library: flags, width, precision (resolved), then lengthAndConversion.
std::string CSpec(const Spec& spec, const char* lengthAndConversion) {
    // For example, what was parsed from %-8.3hd becomes %-8.3lld: the h is gone because Signed has
    // already cut and widened the value.
    std::string s = "%";
    if (spec.left)
        s += '-';
    if (spec.plus)
        s += '+';
    if (spec.space)
        s += ' ';
    if (spec.alternate)
        s += '#';
    if (spec.zero)
        s += '0';
    // A width of 0 is left out, since the C library would read that digit as the zero flag.
    if (spec.width > 0)
        s += std::to_string(spec.width);
    if (spec.precision >= 0)
        s += '.' + std::to_string(spec.precision);
    return s + lengthAndConversion;
}

// T has to match lengthAndConversion, because snprintf reads the value by what the string says:
// llX needs an unsigned long long, f a double.
template <typename T>
void Number(Output& out, const Spec& spec, const char* lengthAndConversion, T value) {
    const std::string c = CSpec(spec, lengthAndConversion);
    char small[128];
    const int n = std::snprintf(small, sizeof small, c.c_str(), value);
    if (n < 0)
        return;
    std::string text;
    // snprintf answers the full length without the terminator, so 127 characters still fit in
    // small and 128 do not. A longer result is formatted again into n + 1 characters, and the
    // terminator is then dropped; %f of 1e300 goes this way.
    if (static_cast<std::size_t>(n) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(n));
    } else {
        text.resize(static_cast<std::size_t>(n) + 1);
        std::snprintf(text.data(), text.size(), c.c_str(), value);
        text.resize(static_cast<std::size_t>(n));
    }
    for (char ch : text)
        out.put(static_cast<char16_t>(static_cast<unsigned char>(ch)));
}

void WideText(Output& out, const Spec& spec, const char16_t* text) {
    // The precision applies to this replacement too: a null text with %.3s prints (nu.
    if (text == nullptr)
        text = u"(null)";
    std::size_t count = 0;
    while (text[count] != u'\0' && (spec.precision < 0 || count < static_cast<std::size_t>(spec.precision)))
        ++count;
    out.field(text, count, spec);
}

void NarrowText(Output& out, const Spec& spec, const char* text) {
    // The whole text is converted before the precision is applied, so the cut counts UTF-16 units
    // and not bytes: a letter of two UTF-8 bytes counts as one.
    const std::u16string wide = platform::utf16::FromUtf8(text != nullptr ? text : "(null)");
    std::size_t count = wide.size();
    if (spec.precision >= 0 && count > static_cast<std::size_t>(spec.precision))
        count = static_cast<std::size_t>(spec.precision);
    out.field(wide.data(), count, spec);
}

// Reads one argument of the size the length asks for and widens it to long long, so that a single
// ll conversion serves every size. The list comes by reference, so the next conversion goes on
// after this argument.
void Signed(Output& out, const Spec& spec, char conversion, va_list& args) {
    const char ll[] = {'l', 'l', conversion, '\0'};
    long long value = 0;
    switch (spec.length) {
    case Length::LongLong:
    case Length::Size:
        value = va_arg(args, long long);
        break;
    case Length::Short:
        // A variadic call passes a short as an int, so it is read as an int and cut here: 65535
        // with %hd prints -1.
        value = static_cast<short>(va_arg(args, int));
        break;
    case Length::Char:
        value = static_cast<signed char>(va_arg(args, int));
        break;
    default:
        value = va_arg(args, int);
        break;
    }
    Number(out, spec, ll, value);
}

// Works as Signed does, but keeps the conversion letter (u, x, X or o). A 32-bit value is read as
// unsigned before it is widened, which avoids sign extension: -1 with %x prints 8 f digits, not
// 16.
void Unsigned(Output& out, const Spec& spec, char conversion, va_list& args) {
    const char ll[] = {'l', 'l', conversion, '\0'};
    unsigned long long value = 0;
    switch (spec.length) {
    case Length::LongLong:
    case Length::Size:
        value = va_arg(args, unsigned long long);
        break;
    case Length::Short:
        value = static_cast<unsigned short>(va_arg(args, unsigned));
        break;
    case Length::Char:
        // Keeps the low byte: 0x1FF with %hhx prints ff.
        value = static_cast<unsigned char>(va_arg(args, unsigned));
        break;
    default:
        value = va_arg(args, unsigned);
        break;
    }
    Number(out, spec, ll, value);
}

// Reads the flags, width, precision and length after a '%'; p is left on the conversion.
Spec ReadSpec(const char16_t*& p, va_list& args) {
    Spec spec;
    // Flags may come in any order and may repeat. A leading 0 is taken as a flag here, so %08d has
    // the zero flag and width 8.
    for (;; ++p) {
        if (*p == u'-')
            spec.left = true;
        else if (*p == u'+')
            spec.plus = true;
        else if (*p == u' ')
            spec.space = true;
        else if (*p == u'#')
            spec.alternate = true;
        else if (*p == u'0')
            spec.zero = true;
        else
            break;
    }
    if (*p == u'*') {
        const int w = va_arg(args, int);
        // A negative width from the arguments means left alignment: -8 gives left and width 8.
        // INT32_MIN is handled apart because negating it would overflow.
        if (w < 0) {
            spec.left = true;
            spec.width = w == INT32_MIN ? kMaxField : Clamp(-w);
        } else {
            spec.width = Clamp(w);
        }
        ++p;
    } else {
        // Clamping after each digit keeps the product from overflowing: 99999 goes 9, 99, 999,
        // 4096, 4096, and the largest value on the way is 40969.
        while (*p >= u'0' && *p <= u'9')
            spec.width = Clamp(spec.width * 10 + (*p++ - u'0'));
    }
    if (*p == u'.') {
        ++p;
        // A point without digits means precision 0, whereas a negative precision from the
        // arguments counts as none given.
        spec.precision = 0;
        if (*p == u'*') {
            const int prec = va_arg(args, int);
            spec.precision = prec < 0 ? -1 : Clamp(prec);
            ++p;
        } else {
            while (*p >= u'0' && *p <= u'9')
                spec.precision = Clamp(spec.precision * 10 + (*p++ - u'0'));
        }
    }
    // Longer prefixes are tested before the shorter ones they begin with: hh before h, ll before
    // l, I64 and I32 before I. Each && stops at the first mismatch, so the tests do not read past
    // the terminator.
    if (p[0] == u'h' && p[1] == u'h') {
        spec.length = Length::Char;
        p += 2;
    } else if (p[0] == u'h') {
        spec.length = Length::Short;
        ++p;
    } else if (p[0] == u'l' && p[1] == u'l') {
        spec.length = Length::LongLong;
        p += 2;
    } else if (p[0] == u'l') {
        spec.length = Length::Long;
        ++p;
    } else if (p[0] == u'w') {
        spec.length = Length::Wide;
        ++p;
    } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
        spec.length = Length::LongLong;
        p += 3;
    } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
        spec.length = Length::Long;
        p += 3;
    } else if (p[0] == u'j') {
        spec.length = Length::LongLong;
        ++p;
    } else if (p[0] == u'z' || p[0] == u't' || p[0] == u'I') {
        spec.length = Length::Size;
        ++p;
    }
    return spec;
}

} // namespace

std::u16string FormatV(const char16_t* format, va_list args, std::size_t maxUnits) {
    Output out(maxUnits);
    if (format == nullptr)
        return out.take();
    va_list ap;
    // The helpers take the list by reference. Where va_list is an array type, the parameter has
    // decayed to a pointer and would not bind to that reference, but this local copy does. The
    // caller still has to end its own list.
    va_copy(ap, args);
    for (const char16_t* p = format; *p != u'\0';) {
        if (*p != u'%') {
            out.put(*p++);
            continue;
        }
        // Kept so that text which turns out not to be a conversion can be put out as written.
        const char16_t* start = p++;
        if (*p == u'%') {
            out.put(u'%');
            ++p;
            continue;
        }
        Spec spec = ReadSpec(p, ap);
        const char16_t conversion = *p;
        switch (conversion) {
        case u'd':
        case u'i':
            Signed(out, spec, 'd', ap);
            break;
        case u'u':
        case u'x':
        case u'X':
        case u'o':
            Unsigned(out, spec, static_cast<char>(conversion), ap);
            break;
        case u'f':
        case u'F':
        case u'e':
        case u'E':
        case u'g':
        case u'G': {
            const char c[] = {static_cast<char>(conversion), '\0'};
            Number(out, spec, c, va_arg(ap, double));
            break;
        }
        case u'p': {
            // A pointer ignores the flags, width and precision in the format: this fresh Spec
            // gives 16 upper-case digits, so 0x1234 prints as 0000000000001234.
            Spec hex;
            hex.width = 16;
            hex.zero = true;
            Number(out, hex, "llX",
                   static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(va_arg(ap, void*))));
            break;
        }
        case u'c':
        case u'C': {
            const int value = va_arg(ap, int);
            // A narrow character's byte becomes the unit's value directly. Going through unsigned
            // char stops sign extension: a char holding 0xE9 gives U+00E9, not 0xFFE9.
            const bool narrow = conversion == u'C' || spec.length == Length::Short;
            const char16_t unit = narrow ? static_cast<char16_t>(static_cast<unsigned char>(value))
                                         : static_cast<char16_t>(value);
            out.field(&unit, 1, spec);
            break;
        }
        case u's':
            // %s is UTF-16 unless h makes it 8-bit; %S below is the other way round, 8-bit unless
            // l or w makes it wide.
            if (spec.length == Length::Short)
                NarrowText(out, spec, va_arg(ap, const char*));
            else
                WideText(out, spec, va_arg(ap, const char16_t*));
            break;
        case u'S':
            if (spec.length == Length::Long || spec.length == Length::Wide)
                WideText(out, spec, va_arg(ap, const char16_t*));
            else
                NarrowText(out, spec, va_arg(ap, const char*));
            break;
        // The continue skips the ++p after the switch, because p may stand on the terminator and
        // must not step over it. A format ending in '%' prints that sign; for %5y this puts out
        // %5, and the loop then copies the y.
        default:
            // Not a conversion: the text from the '%' on stands as it is.
            out.put(start, static_cast<std::size_t>(p - start));
            continue;
        }
        ++p;
    }
    va_end(ap);
    return out.take();
}

} // namespace platform::win32::text

namespace {

// The units include the terminator, so 1 gives an empty string. The result is the length written,
// without the terminator, even when the text was cut; a caller cannot learn the full length from
// it.
int Write(LPWSTR buffer, int units, LPCWSTR format, va_list args) {
    if (buffer == nullptr || units <= 0)
        return 0;
    // The text is complete before the buffer is touched, so the buffer may itself be one of the
    // arguments.
    const std::u16string text =
        platform::win32::text::FormatV(format, args, static_cast<std::size_t>(units) - 1);
    std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
    buffer[text.size()] = u'\0';
    return static_cast<int>(text.size());
}

} // namespace

// No size is passed, so the output is bounded by the constant alone: text of the full length needs
// a buffer of kWsprintfMaxUnits + 1 units.
int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args) {
    return Write(buffer, kWsprintfMaxUnits + 1, format, args);
}

int wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    const int n = wvsprintfW(buffer, format, args);
    va_end(args);
    return n;
}

int wvnsprintfW(LPWSTR buffer, int units, LPCWSTR format, va_list args) {
    return Write(buffer, units, format, args);
}

int wnsprintfW(LPWSTR buffer, int units, LPCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    const int n = wvnsprintfW(buffer, units, format, args);
    // The list is ended in the function that started it, as the language requires; the functions
    // it is passed to do not end it.
    va_end(args);
    return n;
}
