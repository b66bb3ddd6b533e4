// Counted UTF-16 strings and the bounded UTF-16 formatter (contract in rtl_string.h). The formatter
// writes through a small sink that counts what it could not place, so every conversion is bounded by
// the destination and a cut output is still terminated.
#include "platform/kernel/rtl_string.h"

#include "platform/kernel/internal/format.h"

#include "platform/kernel/ke.h"
#include "platform/kernel/pool.h"

#include <cstdarg>
#include <cstdint>
#include <type_traits>

namespace {

// RtlInitUnicodeString, RtlAppendUnicodeToString and RtlDuplicateUnicodeString check against this
// in SIZE_T before narrowing a byte count to USHORT. It is even so that a length at the limit
// still holds whole code units.
constexpr USHORT kMaxStringBytes = 0xFFFE; // a UNICODE_STRING's largest even length

// Folds only a to z; every other code unit comes back as it is, so accented letters that differ in
// case stay different in RtlEqualUnicodeString.
WCHAR FoldAscii(WCHAR c) {
    return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - u'a' + u'A') : c;
}

// Where formatted characters go: at most cap - 1 of them, then the terminator.
struct Sink {
    PWSTR dest;
    SIZE_T cap;
    SIZE_T used = 0;
    bool cut = false;

    // Keeps used at cap - 1 or below, so finish always has a slot for the terminator. With cap 4,
    // three characters are stored and a fourth only sets cut. The sum used + 1 avoids computing
    // cap - 1, but cap must still be at least 1, which the callers check.
    void put(WCHAR c) {
        if (used + 1 < cap)
            dest[used++] = c;
        else
            cut = true;
    }
    // A zero or negative n writes nothing.
    void repeat(WCHAR c, long n) {
        for (long i = 0; i < n; ++i)
            put(c);
    }
    void finish() { dest[used] = 0; }
};

using Spec = platform::fmt::Conversion;

// Writes a string of n code units, padded to the width.
template <typename Char>
void PutText(Sink& out, const Spec& spec, const Char* s, SIZE_T n) {
    // Precision is a maximum here, and a negative one means none was given. It must shorten n
    // before the padding is worked out: "abcd" with width 5 and precision 2 gives n = 2 and pad =
    // 3, so three spaces and "ab".
    if (spec.precision >= 0 && static_cast<SIZE_T>(spec.precision) < n)
        n = static_cast<SIZE_T>(spec.precision);
    long pad = spec.width > static_cast<long>(n) ? spec.width - static_cast<long>(n) : 0;
    if (!spec.left)
        out.repeat(u' ', pad);
    // The unsigned step keeps an 8-bit character from being sign-extended: byte 0xE9 becomes
    // 0x00E9, where a signed char would give 0xFFE9.
    for (SIZE_T i = 0; i < n; ++i)
        out.put(static_cast<WCHAR>(static_cast<std::make_unsigned_t<Char>>(s[i])));
    if (spec.left)
        out.repeat(u' ', pad);
}

template <typename Char>
SIZE_T TerminatedLength(const Char* s) {
    SIZE_T n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

// Takes the sign apart from the magnitude, so one routine serves signed, unsigned and pointer
// conversions. The output order is spaces, sign, zeros, digits, and then spaces when left-aligned.
// For 42, width 8 and precision 5 give three zeros, a body of 5 and three leading spaces: "
// 00042".
void PutNumber(Sink& out, const Spec& spec, std::uint64_t magnitude, bool negative, unsigned base,
               bool upper) {
    // The longest case is a 64-bit value in base 10, which takes 20 digits. They are stored lowest
    // first and written out backwards below.
    char digits[24];
    int nd = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // The loop tests at the end so that 0 still yields one digit.
    do {
        digits[nd++] = set[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    if (spec.precision == 0 && nd == 1 && digits[0] == '0')
        nd = 0; // "%.0d" of 0 prints nothing
    char sign = negative ? '-' : (spec.plus ? '+' : (spec.space ? ' ' : 0));
    long zeros = spec.precision > nd ? spec.precision - nd : 0;
    long body = nd + zeros + (sign ? 1 : 0);
    long pad = spec.width > body ? spec.width - body : 0;
    // Left alignment or an explicit precision turns the '0' flag off, and the padding is then
    // spaces.
    bool zeroPad = spec.zero && !spec.left && spec.precision < 0;
    if (!spec.left && !zeroPad)
        out.repeat(u' ', pad);
    // The sign goes before the zero padding: 42 with the flags '+' and '0' and width 8 prints as
    // "+0000042".
    if (sign)
        out.put(static_cast<WCHAR>(sign));
    if (zeroPad)
        out.repeat(u'0', pad);
    out.repeat(u'0', zeros);
    while (nd > 0)
        out.put(static_cast<WCHAR>(digits[--nd]));
    if (spec.left)
        out.repeat(u' ', pad);
}

} // namespace

SIZE_T RtlUtf16Length(PCWSTR s) {
    return s ? TerminatedLength(s) : 0;
}

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
    destination->Buffer = const_cast<PWSTR>(source);
    if (!source) {
        destination->Length = 0;
        destination->MaximumLength = 0;
        return;
    }
    SIZE_T bytes = RtlUtf16Length(source) * sizeof(WCHAR);
    // Leaves room for the terminator in MaximumLength. A longer source is not refused but
    // described only up to 0xFFFC bytes, that is 32766 characters. For a short one such as "abc",
    // Length is 6 and MaximumLength 8.
    if (bytes > kMaxStringBytes - sizeof(WCHAR))
        bytes = kMaxStringBytes - sizeof(WCHAR);
    destination->Length = static_cast<USHORT>(bytes);
    destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
    // Only Length changes here; the buffer's old contents stay, without a new terminator.
    if (!source || !source->Buffer) {
        destination->Length = 0;
        return;
    }
    USHORT bytes = source->Length < destination->MaximumLength ? source->Length : destination->MaximumLength;
    // Rounds down to whole code units: with a MaximumLength of 7 and a longer source, 6 bytes are
    // copied.
    bytes &= static_cast<USHORT>(~1u);
    std::memmove(destination->Buffer, source->Buffer, bytes);
    destination->Length = bytes;
    // The terminator is optional for a counted string. Six bytes copied into a MaximumLength of 8
    // get one, but into a MaximumLength of 6 they do not, so readers must go by Length.
    if (bytes + sizeof(WCHAR) <= destination->MaximumLength)
        destination->Buffer[bytes / sizeof(WCHAR)] = 0;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    // Lengths are compared first, so the loop can index both buffers with one count. A null code
    // unit inside the strings is compared like any other.
    if (a->Length != b->Length)
        return FALSE;
    SIZE_T n = a->Length / sizeof(WCHAR);
    for (SIZE_T i = 0; i < n; ++i) {
        WCHAR x = a->Buffer[i];
        WCHAR y = b->Buffer[i];
        if (caseInsensitive) {
            x = FoldAscii(x);
            y = FoldAscii(y);
        }
        if (x != y)
            return FALSE;
    }
    return TRUE;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
    if (!source || source->Length == 0)
        return STATUS_SUCCESS;
    // Added in SIZE_T because a USHORT sum could wrap: 0xFFF0 + 0x20 is 0x10010, which must fail
    // the check below rather than pass as 0x10.
    SIZE_T total = static_cast<SIZE_T>(destination->Length) + source->Length;
    if (total > destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    std::memmove(reinterpret_cast<UCHAR*>(destination->Buffer) + destination->Length, source->Buffer,
                 source->Length);
    // Narrowing loses nothing, since total was just checked against MaximumLength, itself a
    // USHORT. Length is updated after the move because the move uses the old value as its offset.
    destination->Length = static_cast<USHORT>(total);
    if (total + sizeof(WCHAR) <= destination->MaximumLength)
        destination->Buffer[total / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
    if (!source)
        return STATUS_SUCCESS;
    SIZE_T bytes = RtlUtf16Length(source) * sizeof(WCHAR);
    // Must come before the casts to USHORT, where 0x10000 bytes would turn into 0 and the append
    // would seem to succeed.
    if (bytes > kMaxStringBytes)
        return STATUS_BUFFER_TOO_SMALL;
    // A temporary view of the caller's characters; nothing is copied until the append.
    UNICODE_STRING s{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes), const_cast<PWSTR>(source)};
    return RtlAppendUnicodeStringToString(destination, &s);
}

NTSTATUS RtlDuplicateUnicodeString(ULONG flags, PCUNICODE_STRING source, PUNICODE_STRING destination) {
    // Unknown flag bits are refused, and destination is left untouched on this path.
    if (!source || !destination || (flags & ~RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE) != 0)
        return STATUS_INVALID_PARAMETER;
    bool terminate = (flags & RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE) != 0;
    SIZE_T bytes = source->Length;
    // The terminator counts towards room but not towards Length. A source of 0xFFFE bytes can
    // therefore be duplicated without a terminator, but is refused with one.
    SIZE_T room = bytes + (terminate ? sizeof(WCHAR) : 0);
    if (room > kMaxStringBytes)
        return STATUS_INVALID_PARAMETER;
    // Emptied before the allocation, so after STATUS_NO_MEMORY the caller holds an empty string
    // that RtlFreeUnicodeString accepts.
    destination->Length = 0;
    destination->MaximumLength = 0;
    destination->Buffer = nullptr;
    if (room == 0)
        return STATUS_SUCCESS;
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, room, RTL_STRING_POOL_TAG));
    if (!buffer)
        return STATUS_NO_MEMORY;
    std::memcpy(buffer, source->Buffer, bytes);
    if (terminate)
        buffer[bytes / sizeof(WCHAR)] = 0;
    destination->Buffer = buffer;
    destination->Length = static_cast<USHORT>(bytes);
    destination->MaximumLength = static_cast<USHORT>(room);
    return STATUS_SUCCESS;
}

// The buffer must come from the pool under RTL_STRING_POOL_TAG, so a string set up by
// RtlInitUnicodeString does not belong here. Clearing the fields makes a second call on the same
// string find a null buffer and free nothing.
void RtlFreeUnicodeString(PUNICODE_STRING string) {
    if (string->Buffer)
        ExFreePoolWithTag(string->Buffer, RTL_STRING_POOL_TAG);
    string->Buffer = nullptr;
    string->Length = 0;
    string->MaximumLength = 0;
}

NTSTATUS RtlStringCchVPrintfW(PWSTR dest, SIZE_T cchDest, PCWSTR format, va_list args) {
    // A zero size leaves no slot for even the terminator, so this return writes nothing to dest.
    if (!dest || cchDest == 0 || cchDest > 0x7FFFFFFF)
        return STATUS_INVALID_PARAMETER;
    Sink out{dest, cchDest};
    NTSTATUS status = STATUS_SUCCESS;
    va_list ap;
    // Work on a local copy: the caller's list is not advanced, and &ap has the type va_list* even
    // where a va_list parameter decays to a pointer.
    va_copy(ap, args);
    PCWSTR f = format ? format : u"";
    while (*f && status == STATUS_SUCCESS) {
        if (*f != u'%') {
            out.put(*f++);
            continue;
        }
        ++f;
        // Moves f past the conversion and takes any '*' width or precision from ap, so those
        // arguments are consumed before the value itself.
        Spec spec = platform::fmt::ParseConversion(f, &ap);
        // Widths: 64-bit for ll, I64 and j, pointer-sized for z, t and I, else 32-bit; l and w on s and c
        // mean UTF-16 (as without), h means 8-bit.
        using platform::fmt::Length;
        const int size = spec.length == Length::LongLong ? 1 : spec.length == Length::Size ? 2 : 0;
        const bool wide = spec.length == Length::Long || spec.length == Length::Wide;
        const bool narrow = spec.length == Length::Short || spec.length == Length::Char;
        const char32_t conv = spec.conversion;
        // The format ended inside a conversion, as with a lone '%' at its end.
        if (conv == 0) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        switch (conv) {
        case u'd':
        case u'i': {
            std::int64_t v = size == 1   ? va_arg(ap, long long)
                             : size == 2 ? static_cast<std::int64_t>(va_arg(ap, std::intptr_t))
                                         : va_arg(ap, int);
            // Negating in unsigned arithmetic also covers the lowest 64-bit value, whose magnitude
            // 2^63 does not fit a signed one.
            std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
            PutNumber(out, spec, mag, v < 0, 10, false);
            break;
        }
        case u'u':
        case u'x':
        case u'X': {
            std::uint64_t v = size == 1   ? va_arg(ap, unsigned long long)
                              : size == 2 ? static_cast<std::uint64_t>(va_arg(ap, std::uintptr_t))
                                          : va_arg(ap, unsigned int);
            PutNumber(out, spec, v, false, conv == u'u' ? 10 : 16, conv == u'X');
            break;
        }
        case u'p': {
            // Sets its own width and zero fill, so 0x1234 prints as 0000000000001234. Precision is
            // cleared because PutNumber drops zero padding when one is given.
            Spec p = spec;
            p.zero = true;
            p.width = 16;
            p.precision = -1;
            PutNumber(out, p, reinterpret_cast<std::uintptr_t>(va_arg(ap, void*)), false, 16, true);
            break;
        }
        case u'c': {
            WCHAR c = narrow ? static_cast<WCHAR>(static_cast<unsigned char>(va_arg(ap, int)))
                             : static_cast<WCHAR>(va_arg(ap, int));
            // Precision does not apply to a single character; left at 0, it would make PutText
            // print nothing.
            spec.precision = -1;
            PutText(out, spec, &c, 1);
            break;
        }
        case u's':
        case u'S': {
            // %s, %ls, %ws: UTF-16; %hs, %S: 8-bit.
            if (narrow || (conv == u'S' && !wide)) {
                const char* s = va_arg(ap, const char*);
                if (!s)
                    s = "(null)";
                PutText(out, spec, s, TerminatedLength(s));
            } else {
                PCWSTR s = va_arg(ap, PCWSTR);
                if (!s)
                    s = u"(null)";
                PutText(out, spec, s, TerminatedLength(s));
            }
            break;
        }
        case u'Z': {
            if (!wide) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            PCUNICODE_STRING s = va_arg(ap, PCUNICODE_STRING);
            if (!s || !s->Buffer)
                PutText(out, spec, u"(null)", 6);
            else
                PutText(out, spec, s->Buffer, s->Length / sizeof(WCHAR));
            break;
        }
        case u'%':
            out.put(u'%');
            break;
        default:
            status = STATUS_INVALID_PARAMETER;
            break;
        }
    }
    va_end(ap);
    // Runs after errors too, so dest then holds the terminated text produced before the bad
    // conversion.
    out.finish();
    // A format error takes precedence over a cut output.
    if (status == STATUS_SUCCESS && out.cut)
        status = STATUS_BUFFER_OVERFLOW;
    return status;
}

NTSTATUS RtlStringCchPrintfW(PWSTR dest, SIZE_T cchDest, PCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    NTSTATUS status = RtlStringCchVPrintfW(dest, cchDest, format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchCopyW(PWSTR dest, SIZE_T cchDest, PCWSTR source) {
    if (!dest || cchDest == 0 || cchDest > 0x7FFFFFFF)
        return STATUS_INVALID_PARAMETER;
    Sink out{dest, cchDest};
    for (PCWSTR s = source ? source : u""; *s; ++s) {
        out.put(*s);
        // Stops reading the source at the first character that does not fit. With cchDest 4, "abc"
        // fits, while "abcd" leaves "abc" and reports the overflow.
        if (out.cut)
            break;
    }
    out.finish();
    return out.cut ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlStringCchLengthW(PCWSTR s, SIZE_T cchMax, SIZE_T* length) {
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    SIZE_T n = 0;
    if (s && cchMax <= 0x7FFFFFFF) {
        while (n < cchMax && s[n] != 0)
            ++n;
        // Reaching cchMax means no terminator was seen; a cchMax of 0 thus always fails, without
        // reading s.
        if (n < cchMax)
            status = STATUS_SUCCESS;
    }
    if (length)
        *length = status == STATUS_SUCCESS ? n : 0;
    return status;
}
