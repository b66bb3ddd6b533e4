// Library-internal: the state the control library keeps for the calling process (its instance, the
// bitmap cache, the library font and the two settings), and the class table's start-up and shut-down.
#pragma once

#include "panel/controls/bitmap_cache.h"
#include "platform/win32/windows.h"

namespace controls {

struct BitmapCacheEntry {
    WCHAR name[kBitmapNameUnits]; // terminated; the entry is free while bitmap is null
    HBITMAP bitmap;
};

struct LibraryState {
    HINSTANCE libInstance = nullptr; // the classes' module
    BitmapCacheEntry bitmapCache[kBitmapCacheEntries] = {};
    HFONT labelFont = nullptr;        // the text button's (and label's) font
    HBITMAP hostBackground = nullptr; // not owned
    LONG wheelStep = 8;               // positions per wheel notch
};

// The calling process's library state, made on first use. Only the process's window thread uses it.
LibraryState& ThisProcessLibrary();
// Drops the calling process's state (its objects are the caller's to delete first).
void ForgetThisProcessLibrary();

} // namespace controls
