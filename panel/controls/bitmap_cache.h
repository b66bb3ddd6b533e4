// The bitmap cache: every bitmap a control or the panel draws from is loaded once per name for the
// whole process and kept until exitCustomControls, which deletes them; nobody else deletes a cached
// bitmap. 256 entries, each with a name of at most 31 UTF-16 units; names compare case-sensitively.
// Resource names and file paths share one name space.
#pragma once

#include "platform/win32/windows.h"

inline constexpr int kBitmapCacheEntries = 256;
inline constexpr int kBitmapNameUnits = 32; // 31 units and the terminator

// The bitmap resource `name` of instance; null for a null name, a full cache or a bitmap that cannot be
// loaded. A resource that cannot be loaded shows a "NotFound" message box naming it, once: the entry
// keeps the name with no bitmap, and asking again answers null at once, until a later miss of another
// name takes that entry. A name longer than 31 units cannot be cached: null, and the box.
HBITMAP loadBitmapCached(HINSTANCE instance, LPCWSTR name);
// The same for a bitmap file read at its own size (no message box when it cannot be read).
HBITMAP loadBitmapFileCached(HINSTANCE instance, LPCWSTR path);
// loadBitmapFileCached of stem followed by ".bmp".
HBITMAP loadBitmapFileByStem(HINSTANCE instance, LPCWSTR stem);
