// The resource section of an image, as the resource compiler (tools/rescomp) writes it and the loaders
// (resources.cpp) read it: one directory, exported from the image under the name kResourceSymbol, that
// lists every resource by type and name. The compiler checks what it writes: no two resources of a type
// share a name, bitmaps and icons are PNG files, menus and dialogs are well-formed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::win32::res {

inline constexpr char kResourceSymbol[] = "veska_resource_directory";
inline constexpr std::uint32_t kDirectoryMagic = 0x53455256; // "VRES"
inline constexpr std::uint32_t kDirectoryVersion = 1;

// Resource types, with the platform's numbers.
enum class Type : std::uint16_t {
    Cursor = 1,
    Bitmap = 2,
    Icon = 3,
    Menu = 4,
    Dialog = 5,
    String = 6,
};

// A menu template: the items in order, a popup's items right after it; flags as the menu calls take
// them (kMenuPopup, kMenuSeparator, kMenuChecked, kMenuGrayed) plus kMenuEnd on the last item of each
// level.
inline constexpr std::uint32_t kMenuGrayed = 0x0001;
inline constexpr std::uint32_t kMenuChecked = 0x0008;
inline constexpr std::uint32_t kMenuPopup = 0x0010;
inline constexpr std::uint32_t kMenuEnd = 0x0080;
inline constexpr std::uint32_t kMenuSeparator = 0x0800;
struct MenuItem {
    std::uint32_t flags;
    std::uint32_t id;     // command identifier; 0 for popups and separators
    const char16_t* text; // null-terminated; empty for separators
};

// A dialog template: position and size in dialog units, the controls in creation order.
struct DialogControl {
    const char16_t* windowClass; // "STATIC", "BUTTON", ... or a registered class
    std::int32_t id;
    std::uint32_t style;
    std::int16_t x, y, cx, cy;
    const char16_t* text; // for SS_BITMAP statics, the bitmap's resource name
};
struct DialogTemplate {
    std::uint32_t style;
    std::int16_t x, y, cx, cy;
    const char16_t* caption;
    const char16_t* fontFace; // with DS_SETFONT
    std::uint16_t fontPoints;
    std::uint32_t controlCount;
    const DialogControl* controls;
};

struct Entry {
    Type type;
    std::uint16_t id;     // the integer id when name is null
    const char16_t* name; // null-terminated string name, or null
    // Bitmaps, icons, cursors: the PNG file's bytes. Strings: the text's units (not terminated). Menus:
    // MenuItem[size]. Dialogs: one DialogTemplate.
    const void* data;
    std::size_t size;
};

struct Directory {
    std::uint32_t magic;
    std::uint32_t version;
    std::size_t count;
    const Entry* entries;
};

} // namespace platform::win32::res
