// Platform-internal: the GDI objects behind the handles (gdi_objects.cpp keeps the table), the pixel
// surfaces they draw on, and what a DC draws through. Every object and surface is guarded by the one
// GDI lock (Lock()); each routine here expects it held unless it says otherwise. The window layer makes
// window DCs over its windows' surfaces with MakeWindowDc; the sim:: front reads surfaces. Not for
// system code.
#pragma once

#include "platform/win32/gdi_dc.h"
#include "platform/win32/gdi_types.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::gdi {

// Pixels are 32-bit 0x00RRGGBB (icons keep alpha in the top byte), rows top first, no padding. A
// monochrome surface holds only 0x000000 (black, bit 0) and 0xFFFFFF (white, bit 1).
struct Surface {
    int width = 0;
    int height = 0;
    bool monochrome = false;
    std::vector<std::uint32_t> pixels;

    Surface(int w, int h, bool mono) : width(w), height(h), monochrome(mono), pixels(std::size_t(w) * h) {}
    std::uint32_t& at(int x, int y) { return pixels[std::size_t(y) * width + x]; }
    std::uint32_t at(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
};

inline constexpr std::uint32_t kWhite = 0xFFFFFF;
inline constexpr int kMaxBitmapSide = 16384;

inline std::uint32_t PixelOf(COLORREF c) {
    return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}
inline COLORREF ColorOf(std::uint32_t pixel) {
    return ((pixel & 0xFF) << 16) | (pixel & 0xFF00) | ((pixel >> 16) & 0xFF);
}
// A colour on a monochrome surface: white from brightness 128 up.
inline std::uint32_t MonoOf(std::uint32_t pixel) {
    const unsigned r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
    return (r * 30 + g * 59 + b * 11) / 100 >= 128 ? kWhite : 0;
}

enum class Kind : std::uint8_t { Dc = 1, Bitmap, Brush, Pen, Font, Icon };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
    bool stock = false;        // never deleted, not counted as live
    PEPROCESS owner = nullptr; // the process that made it
    int selections = 0;        // DCs it is selected into
};

struct Bitmap : Object {
    Bitmap() : Object(Kind::Bitmap) {}
    std::shared_ptr<Surface> surface;
    std::string origin; // the resource or file it was loaded from (UTF-8), for tests
};

struct Brush : Object {
    Brush() : Object(Kind::Brush) {}
    LOGBRUSH brush{};
};

struct Pen : Object {
    Pen() : Object(Kind::Pen) {}
    DWORD style = 0; // PS_ style, end cap, join and type bits
    DWORD width = 1;
    COLORREF color = 0;
};

struct Font : Object {
    Font() : Object(Kind::Font) {}
    LOGFONTW font{};
};

struct Icon : Object {
    Icon() : Object(Kind::Icon) {}
    std::shared_ptr<Surface> image; // with alpha
    bool cursor = false;
    bool shared = false; // LoadIconW / LoadCursorW: not destroyed by callers
    std::string origin;
};

struct Dc : Object {
    Dc() : Object(Kind::Dc) {}
    // A memory DC draws on its selected bitmap; a window DC on its window's surface, offset by origin
    // and clipped to clip (both in surface coordinates).
    bool memory = true;
    HGDIOBJ bitmap = nullptr;
    HGDIOBJ ownBitmap = nullptr; // a memory DC's 1 x 1 monochrome bitmap
    std::shared_ptr<Surface> windowSurface;
    POINT origin{0, 0};
    RECT clip{0, 0, 0, 0};
    void* window = nullptr; // a window DC's window (its HWND)

    HGDIOBJ brush = nullptr;
    HGDIOBJ pen = nullptr;
    HGDIOBJ font = nullptr;
    COLORREF text = 0;
    COLORREF background = 0xFFFFFF;
    int backgroundMode = OPAQUE;
    UINT align = 0;
    POINT position{0, 0};
};

std::mutex& Lock();

// The object of a handle when it is of that kind (any kind for Kind{}), else null.
Object* Find(const void* handle, Kind kind);
template <class T>
T* FindAs(const void* handle, Kind kind) {
    return static_cast<T*>(Find(handle, kind));
}
// Enters an object into the table (owned by the calling process) and answers its new handle.
void* Insert(std::unique_ptr<Object> object);
void Erase(const void* handle);

// A new DC's stock brush, pen and font (and a memory DC's 1 x 1 bitmap); and, for a DC that goes away,
// taking every object out of it.
void SelectDefaults(Dc& dc);
void DeselectAll(Dc& dc);

// What a DC draws on: a surface and, in its coordinates, the DC's origin and clip (within the surface).
struct Target {
    Surface* surface = nullptr;
    int originX = 0;
    int originY = 0;
    RECT clip{0, 0, 0, 0};
    bool Inside(int sx, int sy) const {
        return sx >= clip.left && sx < clip.right && sy >= clip.top && sy < clip.bottom;
    }
};
// False for a DC without a surface (a window DC whose window is gone).
bool TargetOf(const Dc& dc, Target* target);
// The colour of a brush handle, or a system colour index + 1; false for a null brush or a bad handle.
bool BrushColor(const void* brush, COLORREF* color);

// Window DCs, for the window layer: a DC over surface at origin, clipped to clip. Answers the handle.
HDC MakeWindowDc(std::shared_ptr<Surface> surface, POINT origin, RECT clip, void* window);
// Deletes a window DC made by MakeWindowDc for window; what it selected becomes free. False (nothing
// done) for a handle that is not such a DC. Lock not held.
bool DeleteWindowDc(HDC dc, const void* window);

// Counts of live (not stock) objects, of one process or of all (null).
struct LiveCounts {
    std::size_t dcs = 0, bitmaps = 0, brushes = 0, pens = 0, fonts = 0, icons = 0;
    std::size_t total() const { return dcs + bitmaps + brushes + pens + fonts + icons; }
};
LiveCounts Live(PEPROCESS process);

} // namespace platform::gdi
