// UTF-16 string helpers of programs: lengths, comparison and bounded copies of null-terminated WCHAR
// text. Comparison is an exact code-unit comparison (no locale): the result's sign is that of the first
// differing unit, an end counting as 0. A null pointer reads as the empty text.
#pragma once

#include "platform/win32/win_types.h"

// Units before the terminator; 0 for null.
int lstrlenW(LPCWSTR text);
// Negative, 0 or positive as first sorts before, equal to or after second.
int lstrcmpW(LPCWSTR first, LPCWSTR second);
// Copies at most units - 1 units of source and a terminator into destination (units counts the
// terminator). Answers destination, or null when destination is null or units is not positive (nothing
// written). A source cut short leaves a terminated prefix; a cut never splits a surrogate pair.
LPWSTR lstrcpynW(LPWSTR destination, LPCWSTR source, int units);
