// Resources of an image: bitmaps, icons, cursors, menu and dialog templates and string tables, built
// into the image from its resource scripts (cmake/resources.cmake). A resource is named by a string or by
// an integer id passed as MAKEINTRESOURCEW(id); string names compare case-sensitively. The module handle
// is the instance a program's entry receives (or an image the platform loaded); null names the system's
// own cursors and icons.
#pragma once

#include "platform/win32/gdi_types.h"

#include <cstdint>

inline LPCWSTR MAKEINTRESOURCEW(WORD id) {
    return reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(id));
}
inline bool IS_INTRESOURCE(LPCWSTR name) {
    return (reinterpret_cast<std::uintptr_t>(name) >> 16) == 0;
}

// The system's own, with a null instance.
inline const LPCWSTR IDC_ARROW = MAKEINTRESOURCEW(32512);
inline const LPCWSTR IDC_HAND = MAKEINTRESOURCEW(32649);
inline const LPCWSTR IDI_APPLICATION = MAKEINTRESOURCEW(32512);

// A new colour bitmap of the resource's size (the caller deletes it), or null when the image has no
// bitmap of that name.
HBITMAP LoadBitmapW(HINSTANCE instance, LPCWSTR name);
// The image's icon of that name, or the system icon for a null instance; the same shared handle on every
// call (not destroyed by the caller). Null when there is none.
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
// As LoadIconW, for cursors.
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
// Destroys an icon or cursor made by LoadImageW without LR_SHARED; shared ones are left alone (TRUE).
BOOL DestroyIcon(HICON icon);
BOOL DestroyCursor(HCURSOR cursor);

inline constexpr UINT IMAGE_BITMAP = 0;
inline constexpr UINT IMAGE_ICON = 1;
inline constexpr UINT IMAGE_CURSOR = 2;
inline constexpr UINT LR_DEFAULTCOLOR = 0x0000;
inline constexpr UINT LR_LOADFROMFILE = 0x0010;
inline constexpr UINT LR_DEFAULTSIZE = 0x0040;
inline constexpr UINT LR_CREATEDIBSECTION = 0x2000;
inline constexpr UINT LR_SHARED = 0x8000;
// A bitmap, icon or cursor from the image's resources, or with LR_LOADFROMFILE (IMAGE_BITMAP only) from
// the file `name` (uncompressed 24- or 32-bit BMP, or PNG). width and height 0 keep the image's size,
// others scale it. Null when there is none or the file is not a well-formed image.
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int width, int height, UINT flags);

// Copies string-table entry id into buffer (at most capacity - 1 units and a terminator) and answers the
// units copied; 0 and an empty buffer when the entry is missing. capacity 0 stores, in *buffer taken as
// an LPCWSTR*, a pointer to the entry's text (not terminated) and answers its length.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int capacity);
