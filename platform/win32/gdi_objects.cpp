// The GDI object table (handles to objects, one per machine), the stock objects and system colours, and
// the object calls: bitmaps, brushes, pens, selecting, deleting, GetObjectW.
#include "platform/win32/gdi_objects.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/process_state.h"
#include "platform/kernel/process.h"
#include "platform/win32/gdi_text.h"
#include "platform/win32/internal/gdi_state.h"

#include <array>
#include <cstring>
#include <unordered_map>

namespace {

using namespace platform::gdi;

// Handles are serial numbers times 16 (so no small value, and no colour index + 1, is a handle); they
// are not reused while the process runs.
std::uintptr_t g_nextSerial = 0x1000;
// Owns every object and is guarded by Lock(). The objects are held by pointer, so an Object*
// survives growth of the map and dies only when its entry is erased.
std::unordered_map<std::uintptr_t, std::unique_ptr<Object>> g_objects;

// The array is indexed by the stock constants themselves. Numbers that EnsureStock fills with
// nothing stay null, and GetStockObject answers null for them.
constexpr int kStockCount = DEFAULT_GUI_FONT + 1;
std::array<void*, kStockCount> g_stock{};
void* g_defaultBitmap = nullptr; // the 1 x 1 monochrome bitmap every new memory DC has selected

struct SysColor {
    int index;
    COLORREF color;
};
constexpr SysColor kSysColors[] = {
    {COLOR_SCROLLBAR, RGB(200, 200, 200)},   {COLOR_BACKGROUND, RGB(58, 110, 165)},
    {COLOR_MENU, RGB(240, 240, 240)},        {COLOR_WINDOW, RGB(255, 255, 255)},
    {COLOR_WINDOWFRAME, RGB(100, 100, 100)}, {COLOR_MENUTEXT, RGB(0, 0, 0)},
    {COLOR_WINDOWTEXT, RGB(0, 0, 0)},        {COLOR_BTNFACE, RGB(240, 240, 240)},
    {COLOR_GRAYTEXT, RGB(109, 109, 109)},    {COLOR_BTNTEXT, RGB(0, 0, 0)},
};
// Entry i belongs to kSysColors[i], so it is found by the position in that table and not by the
// COLOR_ number.
std::array<void*, std::size(kSysColors)> g_sysBrushes{};

// The stock mark is what keeps an object through DeleteObject and ProcessExited and out of the
// counts of Live. Insert still notes the current process as owner, which is why those functions
// test the mark as well.
void* InsertStock(std::unique_ptr<Object> object) {
    object->stock = true;
    return Insert(std::move(object));
}

void* StockBrush(UINT style, COLORREF color) {
    auto brush = std::make_unique<Brush>();
    brush->brush = {style, color, 0};
    return InsertStock(std::move(brush));
}

void* StockPen(int style, COLORREF color) {
    auto pen = std::make_unique<Pen>();
    pen->style = static_cast<DWORD>(style);
    pen->color = color;
    return InsertStock(std::move(pen));
}

void* StockFont(LONG height, LONG weight) {
    auto font = std::make_unique<Font>();
    font->font.lfHeight = height;
    font->font.lfWeight = weight;
    const char16_t face[] = u"Arial";
    // The size includes the terminating zero: six units of two bytes, 12 bytes in all.
    std::memcpy(font->font.lfFaceName, face, sizeof face);
    return InsertStock(std::move(font));
}

// Made on first use after each boot (and without a machine, for tools).
void EnsureStock() {
    // The default bitmap doubles as the sign that the whole set exists. The caller must hold
    // Lock(), because the stock goes into the shared table.
    if (g_defaultBitmap != nullptr)
        return;
    auto bitmap = std::make_unique<Bitmap>();
    bitmap->surface = std::make_shared<Surface>(1, 1, true);
    g_defaultBitmap = InsertStock(std::move(bitmap));
    g_stock[WHITE_BRUSH] = StockBrush(BS_SOLID, RGB(255, 255, 255));
    g_stock[LTGRAY_BRUSH] = StockBrush(BS_SOLID, RGB(192, 192, 192));
    g_stock[GRAY_BRUSH] = StockBrush(BS_SOLID, RGB(128, 128, 128));
    g_stock[DKGRAY_BRUSH] = StockBrush(BS_SOLID, RGB(64, 64, 64));
    g_stock[BLACK_BRUSH] = StockBrush(BS_SOLID, RGB(0, 0, 0));
    g_stock[NULL_BRUSH] = StockBrush(BS_NULL, 0);
    g_stock[WHITE_PEN] = StockPen(PS_SOLID, RGB(255, 255, 255));
    g_stock[BLACK_PEN] = StockPen(PS_SOLID, RGB(0, 0, 0));
    g_stock[NULL_PEN] = StockPen(PS_NULL, 0);
    g_stock[SYSTEM_FONT] = StockFont(16, FW_BOLD);
    g_stock[DEFAULT_GUI_FONT] = StockFont(-11, FW_NORMAL);
    for (std::size_t i = 0; i < std::size(kSysColors); ++i)
        g_sysBrushes[i] = StockBrush(BS_SOLID, kSysColors[i].color);
}

// DCs are dropped without DeselectAll, since the objects whose counts it would lower go as well.
// Clearing g_defaultBitmap makes EnsureStock build a new set on next use. The serial number runs
// on, so a handle from before the reset does not find a newer object.
void Reset() {
    std::lock_guard lock(Lock());
    g_objects.clear();
    g_stock.fill(nullptr);
    g_sysBrushes.fill(nullptr);
    g_defaultBitmap = nullptr;
}

// What an exiting process made goes with it: its DCs (what they select is let go first, also objects of
// other processes), bitmaps, brushes, pens, fonts and icons. Shared icons stay: a later load of the same
// resource by another process answers the same handle.
void ProcessExited(PEPROCESS process) {
    std::lock_guard lock(Lock());
    auto goes = [process](const Object& o) {
        return !o.stock && o.owner == process &&
               !(o.kind == Kind::Icon && static_cast<const Icon&>(o).shared);
    };
    // A pass of its own before anything is erased, so that the counts of surviving objects, such
    // as the stock brushes, are lowered while the DCs still name them.
    for (auto& [handle, o] : g_objects)
        if (o->kind == Kind::Dc && goes(*o))
            DeselectAll(static_cast<Dc&>(*o));
    // Selection does not hold an object back here. A bitmap still selected into another process's
    // memory DC goes too, and TargetOf then answers false for that DC.
    std::erase_if(g_objects, [&](const auto& entry) { return goes(*entry.second); });
}

// Constructing g_hook during static initialisation registers both callbacks, so no other code has
// to call an init function.
struct RegisterHook {
    RegisterHook() {
        platform::RegisterMachineHook({"gdi", 520, &Reset, &Reset});
        platform::process::AddExitObserver(&ProcessExited);
    }
} g_hook;

const SysColor* SysColorOf(int index) {
    for (const SysColor& c : kSysColors)
        if (c.index == index)
            return &c;
    return nullptr;
}

// Expects the lock to be held. A side below 1 or above kMaxBitmapSide answers null before any
// memory is taken.
HBITMAP NewBitmap(int width, int height, bool mono) {
    if (width < 1 || height < 1 || width > kMaxBitmapSide || height > kMaxBitmapSide)
        return nullptr;
    auto bitmap = std::make_unique<Bitmap>();
    bitmap->surface = std::make_shared<Surface>(width, height, mono);
    return static_cast<HBITMAP>(Insert(std::move(bitmap)));
}

// The slot of a DC that an object of this kind is selected into.
HGDIOBJ* SlotOf(Dc& dc, Kind kind) {
    switch (kind) {
    case Kind::Bitmap:
        return &dc.bitmap;
    case Kind::Brush:
        return &dc.brush;
    case Kind::Pen:
        return &dc.pen;
    case Kind::Font:
        return &dc.font;
    // DCs and icons have no slot, which SelectObject takes as a refusal.
    default:
        return nullptr;
    }
}

} // namespace

namespace platform::gdi {

// The mutex is created on first call, so it is ready even for code that runs during static
// initialisation. It is not recursive: a function that takes it must not call another that does.
std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}

// Kind{} as the kind accepts an object of any kind. The caller must hold Lock() for the search and
// for as long as it uses the pointer.
Object* Find(const void* handle, Kind kind) {
    if (handle == nullptr)
        return nullptr;
    auto it = g_objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == g_objects.end() || (kind != Kind{} && it->second->kind != kind))
        return nullptr;
    return it->second.get();
}

// Needs the lock held. The process current at this moment becomes the owner, and its exit removes
// the object. The first serial, 0x1000, gives the handle 0x10000.
void* Insert(std::unique_ptr<Object> object) {
    object->owner = PsGetCurrentProcess();
    const std::uintptr_t handle = g_nextSerial++ * 16;
    g_objects.emplace(handle, std::move(object));
    return reinterpret_cast<void*>(handle);
}

void Erase(const void* handle) {
    g_objects.erase(reinterpret_cast<std::uintptr_t>(handle));
}

// Values 1 to 31 are read as a system colour index plus one, so 6 means index 5; real handles
// start far above that. False covers a null handle, an index not in the table and a brush that is
// not solid, and *color is then left untouched.
bool BrushColor(const void* brush, COLORREF* color) {
    const auto value = reinterpret_cast<std::uintptr_t>(brush);
    if (value > 0 && value <= 31) {
        const SysColor* c = SysColorOf(static_cast<int>(value) - 1);
        if (c == nullptr)
            return false;
        *color = c->color;
        return true;
    }
    const Brush* b = FindAs<Brush>(brush, Kind::Brush);
    if (b == nullptr || b->brush.lbStyle != BS_SOLID)
        return false;
    *color = b->brush.lbColor;
    return true;
}

// Selects the stock defaults into a new DC.
void SelectDefaults(Dc& dc) {
    // Fills the slots but does not raise the selection counts; the function that makes the DC does
    // that once the DC is set up.
    EnsureStock();
    dc.brush = static_cast<HGDIOBJ>(g_stock[WHITE_BRUSH]);
    dc.pen = static_cast<HGDIOBJ>(g_stock[BLACK_PEN]);
    dc.font = static_cast<HGDIOBJ>(g_stock[SYSTEM_FONT]);
    if (dc.memory)
        dc.bitmap = static_cast<HGDIOBJ>(g_defaultBitmap);
}

// Takes every selected object out of a DC that goes away.
void DeselectAll(Dc& dc) {
    // Empty slots and handles whose object is already gone find nothing and are passed over. The
    // slots are cleared at the end, so a second call lowers no count twice.
    for (HGDIOBJ handle : {dc.bitmap, dc.brush, dc.pen, dc.font})
        if (Object* o = Find(handle, Kind{}); o != nullptr && o->selections > 0)
            --o->selections;
    dc.bitmap = dc.brush = dc.pen = dc.font = nullptr;
}

// Counts the objects of one process, or of all processes when it is null, leaving out stock
// objects and shared icons. Takes the lock itself, so it must not be called with the lock held.
LiveCounts Live(PEPROCESS process) {
    std::lock_guard lock(Lock());
    LiveCounts counts;
    for (const auto& [handle, o] : g_objects) {
        if (o->stock || (process != nullptr && o->owner != process))
            continue;
        if (o->kind == Kind::Icon && static_cast<const Icon*>(o.get())->shared)
            continue;
        switch (o->kind) {
        case Kind::Dc:
            ++counts.dcs;
            break;
        case Kind::Bitmap:
            ++counts.bitmaps;
            break;
        case Kind::Brush:
            ++counts.brushes;
            break;
        case Kind::Pen:
            ++counts.pens;
            break;
        case Kind::Font:
            ++counts.fonts;
            break;
        case Kind::Icon:
            ++counts.icons;
            break;
        }
    }
    return counts;
}

} // namespace platform::gdi

HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height) {
    std::lock_guard lock(Lock());
    bool mono = false;
    if (dc != nullptr) {
        const Dc* d = FindAs<Dc>(dc, Kind::Dc);
        if (d == nullptr)
            return nullptr;
        // A memory DC passes on the sort of its selected bitmap. A fresh one still holds the 1 x 1
        // default and so gives a monochrome bitmap, while a window DC or null gives a colour one.
        if (d->memory) {
            const Bitmap* selected = FindAs<Bitmap>(d->bitmap, Kind::Bitmap);
            mono = selected != nullptr && selected->surface->monochrome;
        }
    }
    return NewBitmap(width, height, mono);
}

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits) {
    if (planes != 1 || (bitsPerPixel != 1 && bitsPerPixel != 32))
        return nullptr;
    std::lock_guard lock(Lock());
    HBITMAP handle = NewBitmap(width, height, bitsPerPixel == 1);
    if (handle == nullptr || bits == nullptr)
        return handle;
    // Cannot be null: the handle was made just above and the lock has been held since.
    Surface& s = *FindAs<Bitmap>(handle, Kind::Bitmap)->surface;
    if (bitsPerPixel == 32) {
        // The rows follow each other without padding, so the caller's buffer must hold width *
        // height * 4 bytes. The top byte is cleared afterwards because pixels are kept as 24-bit
        // values.
        std::memcpy(s.pixels.data(), bits, s.pixels.size() * 4);
        for (std::uint32_t& p : s.pixels)
            p &= 0xFFFFFF;
    } else {
        const auto* rows = static_cast<const std::uint8_t*>(bits);
        // Monochrome rows are padded to whole 16-bit words: a width of 10 takes 2 bytes, a width
        // of 17 takes 4.
        const std::size_t stride = (std::size_t(width) + 15) / 16 * 2;
        // The leftmost pixel is the highest bit of its byte, and a set bit is white. Pixel x = 10
        // is read from byte 1 with mask 0x20.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                s.at(x, y) = (rows[y * stride + x / 8] & (0x80 >> (x % 8))) ? kWhite : 0;
    }
    return handle;
}

HBRUSH CreateBrushIndirect(const LOGBRUSH* brush) {
    if (brush == nullptr || (brush->lbStyle != BS_SOLID && brush->lbStyle != BS_NULL))
        return nullptr;
    std::lock_guard lock(Lock());
    auto b = std::make_unique<Brush>();
    b->brush = *brush;
    b->brush.lbColor &= 0xFFFFFF;
    return static_cast<HBRUSH>(Insert(std::move(b)));
}

// Leaves the locking to CreateBrushIndirect; taking the lock here as well would block on it.
HBRUSH CreateSolidBrush(COLORREF color) {
    const LOGBRUSH brush{BS_SOLID, color, 0};
    return CreateBrushIndirect(&brush);
}

HPEN ExtCreatePen(DWORD style, DWORD width, const LOGBRUSH* brush, DWORD styleCount, const DWORD* styles) {
    (void)styles;
    const DWORD kind = style & PS_STYLE_MASK;
    const DWORD type = style & PS_TYPE_MASK;
    // Only solid and null pens without a custom dash pattern are made. A cosmetic pen must be
    // exactly 1 wide, and a geometric one may be up to 4096.
    if (brush == nullptr || styleCount != 0 || (kind != PS_SOLID && kind != PS_NULL) ||
        (type != PS_COSMETIC && type != PS_GEOMETRIC) || (type == PS_COSMETIC && width != 1) ||
        (brush->lbStyle != BS_SOLID && brush->lbStyle != BS_NULL) || width > 4096)
        return nullptr;
    std::lock_guard lock(Lock());
    auto pen = std::make_unique<Pen>();
    // A null brush turns the pen into a null pen, whatever style was asked for, and PenPixel then
    // draws nothing with it.
    pen->style = brush->lbStyle == BS_NULL ? static_cast<DWORD>(PS_NULL) : style;
    pen->width = width == 0 ? 1 : width;
    pen->color = brush->lbColor & 0xFFFFFF;
    return static_cast<HPEN>(Insert(std::move(pen)));
}

HPEN CreatePen(int style, int width, COLORREF color) {
    if ((style != PS_SOLID && style != PS_NULL) || width < 0 || width > 4096)
        return nullptr;
    const LOGBRUSH brush{BS_SOLID, color, 0};
    // A cosmetic pen wider than one pixel strokes like a geometric one with round ends and joins.
    if (width > 1)
        return ExtCreatePen(PS_GEOMETRIC | static_cast<DWORD>(style), static_cast<DWORD>(width), &brush, 0,
                            nullptr);
    // Widths 0 and 1 both end here as a cosmetic pen of width 1.
    return ExtCreatePen(static_cast<DWORD>(style), 1, &brush, 0, nullptr);
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
    std::lock_guard lock(Lock());
    Dc* d = FindAs<Dc>(dc, Kind::Dc);
    Object* o = Find(object, Kind{});
    if (d == nullptr || o == nullptr)
        return nullptr;
    HGDIOBJ* slot = SlotOf(*d, o->kind);
    if (slot == nullptr)
        return nullptr;
    // Bitmaps go into memory DCs only, and into one DC at a time. The stock bitmap is exempt
    // because every new memory DC starts with it, and selecting the bitmap a DC already holds is
    // let through to the test below.
    if (o->kind == Kind::Bitmap && (!d->memory || (o->selections > 0 && !o->stock && *slot != object)))
        return nullptr;
    HGDIOBJ previous = *slot;
    // Returns before the counts are touched. Raising the count again for the same slot would leave
    // it too high, and DeleteObject would go on refusing the object.
    if (previous == object)
        return previous;
    // The previous object may have gone with its process, so a failed lookup is accepted here.
    if (Object* p = Find(previous, Kind{}); p != nullptr && p->selections > 0)
        --p->selections;
    ++o->selections;
    *slot = object;
    return previous;
}

BOOL DeleteObject(HGDIOBJ object) {
    std::lock_guard lock(Lock());
    Object* o = Find(object, Kind{});
    // DCs are left to DeleteDC and DeleteWindowDc, which also let go of what is selected; icons
    // are refused too.
    if (o == nullptr || o->kind == Kind::Dc || o->kind == Kind::Icon)
        return FALSE;
    // Reported as deleted but kept, since other DCs share it.
    if (o->stock)
        return TRUE;
    // An object that some DC still has selected stays, and the caller has to select another one
    // first.
    if (o->selections > 0)
        return FALSE;
    Erase(object);
    return TRUE;
}

int GetObjectW(HGDIOBJ object, int size, LPVOID out) {
    std::lock_guard lock(Lock());
    const Object* o = Find(object, Kind{});
    if (o == nullptr)
        return 0;
    // A null buffer asks for the size needed. A buffer that is too small gets 0 and no partial
    // record.
    auto give = [&](const auto& record) -> int {
        const int needed = static_cast<int>(sizeof record);
        if (out == nullptr)
            return needed;
        if (size < needed)
            return 0;
        std::memcpy(out, &record, sizeof record);
        return needed;
    };
    switch (o->kind) {
    case Kind::Bitmap: {
        const Surface& s = *static_cast<const Bitmap*>(o)->surface;
        const WORD bits = s.monochrome ? 1 : 32;
        // The same row padding as in CreateBitmap: at width 17 a monochrome row is 4 bytes and a
        // colour row 68. The record's pixel pointer stays null, so callers learn the layout but
        // get no access to the pixels.
        const LONG stride = s.monochrome ? (s.width + 15) / 16 * 2 : s.width * 4;
        return give(BITMAP{0, s.width, s.height, stride, 1, bits, nullptr});
    }
    case Kind::Brush:
        return give(static_cast<const Brush*>(o)->brush);
    case Kind::Font:
        return give(static_cast<const Font*>(o)->font);
    // Pens, DCs and icons have no record to give here and answer 0, like a bad handle.
    default:
        return 0;
    }
}

HGDIOBJ GetStockObject(int which) {
    if (which < 0 || which >= kStockCount)
        return nullptr;
    std::lock_guard lock(Lock());
    EnsureStock();
    return static_cast<HGDIOBJ>(g_stock[static_cast<std::size_t>(which)]);
}

// Reads only the constant table, so it needs no lock. An index not in the table answers 0, which
// is also the value of black.
DWORD GetSysColor(int index) {
    const SysColor* c = SysColorOf(index);
    return c ? c->color : 0;
}

HBRUSH GetSysColorBrush(int index) {
    std::lock_guard lock(Lock());
    EnsureStock();
    // Searched by index because the brushes are stored in table order; an index not in the table
    // answers null. The brushes are stock, so callers may pass them to DeleteObject without losing
    // them.
    for (std::size_t i = 0; i < std::size(kSysColors); ++i)
        if (kSysColors[i].index == index)
            return static_cast<HBRUSH>(g_sysBrushes[i]);
    return nullptr;
}
