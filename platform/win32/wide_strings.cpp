// The UTF-16 helpers: plain loops over code units.
#include "platform/win32/wide_strings.h"

namespace {

bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

} // namespace

int lstrlenW(LPCWSTR text) {
    if (text == nullptr)
        return 0;
    int n = 0;
    while (text[n] != u'\0')
        ++n;
    return n;
}

int lstrcmpW(LPCWSTR first, LPCWSTR second) {
    const char16_t empty = u'\0';
    const char16_t* a = first != nullptr ? first : &empty;
    const char16_t* b = second != nullptr ? second : &empty;
    // The first difference or a shared end stops the loop. Testing only a for the terminator is
    // enough, because when b ends first the units differ.
    while (*a != u'\0' && *a == *b) {
        ++a;
        ++b;
    }
    return static_cast<int>(*a) - static_cast<int>(*b);
}

LPWSTR lstrcpynW(LPWSTR destination, LPCWSTR source, int units) {
    if (destination == nullptr || units <= 0)
        return nullptr;
    int n = 0;
    if (source != nullptr)
        while (n < units - 1 && source[n] != u'\0') {
            destination[n] = source[n];
            ++n;
        }
    // A null source leaves n at 0, so the n > 0 test also guards the read of source[n]. With units
    // 3 and a source of one letter then a pair, n drops from 2 to 1 and the terminator overwrites
    // the high half.
    if (n > 0 && source[n] != u'\0' && IsHighSurrogate(destination[n - 1]))
        --n; // keep the pair whole
    destination[n] = u'\0';
    return destination;
}
