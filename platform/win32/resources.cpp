// Resource loaders: finding an image's resource directory from its module handle, the entries in it by
// type and name, and turning them into GDI objects and strings; bitmaps from files for LoadImageW.
#include "platform/win32/resources.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/win32/internal/gdi_state.h"
#include "platform/win32/internal/png.h"
#include "platform/win32/internal/resources.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <map>
#include <tuple>

namespace {

using namespace platform::gdi;
namespace res = platform::win32::res;

// True when instance is the handle of an object the dynamic loader has loaded (a handle that is not
// would make dlsym read arbitrary memory).
bool IsLoadedImage(HINSTANCE instance) {
    // The main program's handle only serves as a way into the loader's list: dlinfo turns it into
    // a link_map, one node of the chain of loaded objects.
    void* self = dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD);
    link_map* map = nullptr;
    if (self == nullptr || dlinfo(self, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
        return false;
    // Going back to the head first makes the walk below cover the whole chain, wherever the main
    // program stands in it.
    while (map->l_prev != nullptr)
        map = map->l_prev;
    // A dlopen handle is taken to be the address of the object's link_map, so comparing addresses
    // settles the question without reading through instance.
    for (; map != nullptr; map = map->l_next)
        if (reinterpret_cast<void*>(map) == static_cast<void*>(instance))
            return true;
    return false;
}

// Null when instance is null or not loaded, or when the symbol is absent or has another magic or
// version. The loaded check must come before dlsym.
const res::Directory* DirectoryOf(HINSTANCE instance) {
    if (instance == nullptr || !IsLoadedImage(instance))
        return nullptr;
    // The symbol is found by name alone, so magic and version are compared before any caller
    // relies on count and entries.
    const auto* directory = static_cast<const res::Directory*>(dlsym(instance, res::kResourceSymbol));
    if (directory == nullptr || directory->magic != res::kDirectoryMagic ||
        directory->version != res::kDirectoryVersion)
        return nullptr;
    return directory;
}

// An integer name matches only entries without a string name, and a string only entries with one.
// The comparison takes in the terminator, so a prefix is no match: "AB" against "ABC" compares
// three units and differs at the third, 0 against 'C'.
bool SameName(const res::Entry& entry, LPCWSTR name) {
    if (IS_INTRESOURCE(name))
        return entry.name == nullptr &&
               entry.id == static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(name));
    return entry.name != nullptr && std::char_traits<char16_t>::compare(
                                        entry.name, name, std::char_traits<char16_t>::length(name) + 1) == 0;
}

// The printable form of a name, used as the origin of GDI objects and as part of the g_shared key:
// id 5 becomes "#5", a string its UTF-8 text.
std::string NameText(LPCWSTR name) {
    if (IS_INTRESOURCE(name))
        return "#" + std::to_string(reinterpret_cast<std::uintptr_t>(name));
    return platform::utf16::ToUtf8(name);
}

// The surface of a PNG resource, opaque (bitmaps) or with its alpha (icons).
std::shared_ptr<Surface> DecodeImage(const void* data, std::size_t size, bool alpha) {
    platform::png::Image image;
    std::string error;
    if (!platform::png::Decode(data, size, &image, &error))
        return nullptr;
    auto surface = std::make_shared<Surface>(image.width, image.height, false);
    // For bitmaps the top byte is cleared, so 0xFF102030 is stored as 0x00102030; icons and
    // cursors keep it as their alpha.
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        surface->pixels[i] = alpha ? image.pixels[i] : image.pixels[i] & 0xFFFFFF;
    return surface;
}

// Nearest-pixel scaling to width x height (0 keeps a side).
std::shared_ptr<Surface> Scaled(std::shared_ptr<Surface> s, int width, int height) {
    // When no side changes, the same surface is handed back, not a copy.
    if ((width == 0 || width == s->width) && (height == 0 || height == s->height))
        return s;
    width = width == 0 ? s->width : width;
    height = height == 0 ? s->height : height;
    if (width < 0 || height < 0 || width > kMaxBitmapSide || height > kMaxBitmapSide)
        return nullptr;
    auto out = std::make_shared<Surface>(width, height, false);
    // Each target pixel samples the source at its own centre. Going from 4 to 2 columns, x = 0
    // reads column 1 * 4 / 4 = 1 and x = 1 reads 3 * 4 / 4 = 3. As 2x + 1 is below 2 * width, the
    // result stays inside the source; the LL factor keeps the products from overflowing int.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out->at(x, y) = s->at(static_cast<int>((x * 2LL + 1) * s->width / (2LL * width)),
                                  static_cast<int>((y * 2LL + 1) * s->height / (2LL * height)));
    return out;
}

std::uint32_t Read16(const std::uint8_t* p) {
    return p[0] | (p[1] << 8);
}
// The top byte is widened before its shift, because a value of 0x80 or more shifted by 24 would
// run into the sign bit of int.
std::uint32_t Read32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

// An uncompressed 24- or 32-bit BMP file (bottom-up or top-down rows); null when it is anything else or
// its sizes do not fit the file.
std::shared_ptr<Surface> DecodeBmp(const std::vector<std::uint8_t>& file) {
    // 54 bytes are the 14-byte file header and the 40-byte info header, so the fixed-offset reads
    // below stay inside the file.
    if (file.size() < 54 || file[0] != 'B' || file[1] != 'M')
        return nullptr;
    const std::uint8_t* h = file.data();
    const std::uint32_t offset = Read32(h + 10), header = Read32(h + 14);
    const auto width = static_cast<std::int32_t>(Read32(h + 18));
    const auto rawHeight = static_cast<std::int32_t>(Read32(h + 22));
    const std::uint32_t planes = Read16(h + 26), bits = Read16(h + 28), compression = Read32(h + 30);
    // The bounds on rawHeight are checked before it is negated below, so the negation cannot
    // overflow. Compression 3 passes only with 32-bit pixels.
    if (header < 40 || planes != 1 || (bits != 24 && bits != 32) || (compression != 0 && compression != 3) ||
        (compression == 3 && bits != 32) || width <= 0 || width > kMaxBitmapSide || rawHeight == 0 ||
        rawHeight < -kMaxBitmapSide || rawHeight > kMaxBitmapSide)
        return nullptr;
    // A negative height marks a file whose rows are stored top row first.
    const bool topDown = rawHeight < 0;
    const int height = topDown ? -rawHeight : rawHeight;
    // Rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits take 9 bytes, and (9 + 3) / 4
    // * 4 gives a stride of 12.
    const std::size_t stride = (std::size_t(width) * bits / 8 + 3) / 4 * 4;
    // The offset is tested first, so the unsigned subtraction after it cannot wrap.
    if (offset > file.size() || stride * height > file.size() - offset)
        return nullptr;
    auto surface = std::make_shared<Surface>(width, height, false);
    for (int y = 0; y < height; ++y) {
        // In a bottom-up file of 10 rows, y = 0 reads stored row 9.
        const std::uint8_t* row = file.data() + offset + stride * (topDown ? y : height - 1 - y);
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* p = row + std::size_t(x) * bits / 8;
            // The file holds blue, green, red; the surface gets 0x00RRGGBB. The fourth byte of a
            // 32-bit pixel is dropped.
            surface->at(x, y) = p[0] | (p[1] << 8) | (std::uint32_t(p[2]) << 16);
        }
    }
    return surface;
}

std::shared_ptr<Surface> ReadImageFile(LPCWSTR path) {
    constexpr std::streamoff kMaxFile = 256 << 20;
    // Opening at the end lets tellg give the size, which is bounded before the buffer is
    // allocated.
    std::ifstream in(platform::utf16::ToUtf8(path), std::ios::binary | std::ios::ate);
    if (!in)
        return nullptr;
    const std::streamoff size = in.tellg();
    if (size <= 0 || size > kMaxFile)
        return nullptr;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size))
        return nullptr;
    // The content decides the format, not the file's extension: whatever lacks the PNG signature
    // goes to the BMP decoder, which refuses what it does not know.
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG", 4) == 0)
        return DecodeImage(bytes.data(), bytes.size(), false);
    return DecodeBmp(bytes);
}

// Called with Lock() held; both callers finish reading and decoding before they take it.
HBITMAP NewBitmap(std::shared_ptr<Surface> surface, std::string origin) {
    auto bitmap = std::make_unique<Bitmap>();
    bitmap->surface = std::move(surface);
    bitmap->origin = std::move(origin);
    return static_cast<HBITMAP>(Insert(std::move(bitmap)));
}

// The system's cursors and icons: plain drawn shapes, 32 x 32.
std::shared_ptr<Surface> SystemImage(bool cursor, std::uintptr_t id) {
    if ((cursor && id != 32512 && id != 32649) || (!cursor && id != 32512))
        return nullptr;
    auto s = std::make_shared<Surface>(32, 32, false);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            bool ink = false;
            // The icon is a filled square of 24 x 24. The arrow widens by one column every two
            // rows: row 10 inks columns 0 to 5, row 19 columns 0 to 9.
            if (!cursor)
                ink = x >= 4 && x < 28 && y >= 4 && y < 28;
            else if (id == 32512)
                ink = x <= y / 2 && y < 20; // an arrow's head
            else
                ink = (x >= 10 && x < 14 && y < 16) || (x >= 6 && x < 22 && y >= 12 && y < 26); // a hand
            // Ink is opaque black and the rest has alpha 0, the same layout DecodeImage gives with
            // alpha.
            s->at(x, y) = ink ? 0xFF000000 : 0;
        }
    return s;
}

// Shared icons and cursors of this boot, by instance, kind and name.
std::map<std::tuple<HINSTANCE, bool, std::string>, HICON> g_shared;

// Forgets the handles so that a later boot loads its shared images afresh; the icon objects
// themselves are not erased here.
void Reset() {
    std::lock_guard lock(Lock());
    g_shared.clear();
}

struct RegisterHook {
    RegisterHook() { platform::RegisterMachineHook({"resources", 521, &Reset, &Reset}); }
} g_hook;

HICON LoadIconLike(HINSTANCE instance, LPCWSTR name, bool cursor, bool shared, int width, int height) {
    if (name == nullptr)
        return nullptr;
    // Held from the lookup to the insertion, so two threads asking for the same shared image get
    // one handle.
    std::lock_guard lock(Lock());
    auto key = std::make_tuple(instance, cursor, NameText(name));
    // The key has no size in it: a shared request gets the handle made first, whatever width and
    // height it passes.
    if (shared)
        if (auto it = g_shared.find(key); it != g_shared.end())
            return it->second;
    std::shared_ptr<Surface> image;
    if (instance == nullptr) {
        // System images go by integer id only; a string name with a null instance ends in null.
        if (IS_INTRESOURCE(name))
            image = SystemImage(cursor, reinterpret_cast<std::uintptr_t>(name));
    } else if (const res::Entry* e = platform::win32::FindResourceEntry(
                   instance, cursor ? res::Type::Cursor : res::Type::Icon, name)) {
        image = DecodeImage(e->data, e->size, true);
    }
    if (image)
        image = Scaled(image, width, height);
    if (!image)
        return nullptr;
    auto icon = std::make_unique<Icon>();
    icon->image = std::move(image);
    icon->cursor = cursor;
    icon->shared = shared;
    // Copied out of the key here, before the key is moved into g_shared below.
    icon->origin = std::get<2>(key);
    auto handle = static_cast<HICON>(Insert(std::move(icon)));
    if (shared)
        g_shared.emplace(std::move(key), handle);
    return handle;
}

} // namespace

namespace platform::win32 {

// The first entry of that type and name wins. The result points into the image's own data, so it
// is good only while the image stays loaded.
const res::Entry* FindResourceEntry(HINSTANCE instance, res::Type type, LPCWSTR name) {
    const res::Directory* directory = name ? DirectoryOf(instance) : nullptr;
    if (directory == nullptr)
        return nullptr;
    for (std::size_t i = 0; i < directory->count; ++i)
        if (directory->entries[i].type == type && SameName(directory->entries[i], name))
            return &directory->entries[i];
    return nullptr;
}

} // namespace platform::win32

HBITMAP LoadBitmapW(HINSTANCE instance, LPCWSTR name) {
    const res::Entry* e = platform::win32::FindResourceEntry(instance, res::Type::Bitmap, name);
    if (e == nullptr)
        return nullptr;
    std::shared_ptr<Surface> surface = DecodeImage(e->data, e->size, false);
    if (!surface)
        return nullptr;
    std::lock_guard lock(Lock());
    return NewBitmap(std::move(surface), NameText(name));
}

HICON LoadIconW(HINSTANCE instance, LPCWSTR name) {
    return LoadIconLike(instance, name, false, true, 0, 0);
}

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) {
    return LoadIconLike(instance, name, true, true, 0, 0);
}

BOOL DestroyIcon(HICON handle) {
    std::lock_guard lock(Lock());
    const Icon* icon = FindAs<Icon>(handle, Kind::Icon);
    if (icon == nullptr)
        return FALSE;
    // A shared handle is still in g_shared and will be answered again, so it must outlive this
    // call.
    if (!icon->shared)
        Erase(handle);
    return TRUE;
}

// Cursors are Icon objects too, with the cursor flag set, so one routine destroys both.
BOOL DestroyCursor(HCURSOR cursor) {
    return DestroyIcon(cursor);
}

HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int width, int height, UINT flags) {
    if (name == nullptr || width < 0 || height < 0)
        return nullptr;
    if (type == IMAGE_ICON || type == IMAGE_CURSOR) {
        // Only bitmaps can come from a file; icons and cursors are refused here.
        if (flags & LR_LOADFROMFILE)
            return nullptr;
        return reinterpret_cast<HANDLE>(
            LoadIconLike(instance, name, type == IMAGE_CURSOR, (flags & LR_SHARED) != 0, width, height));
    }
    if (type != IMAGE_BITMAP)
        return nullptr;
    std::shared_ptr<Surface> surface;
    std::string origin;
    if (flags & LR_LOADFROMFILE) {
        // An integer id is not a pointer to a path and must not be read as one.
        if (IS_INTRESOURCE(name))
            return nullptr;
        surface = ReadImageFile(name);
        origin = platform::utf16::ToUtf8(name);
    } else if (const res::Entry* e = platform::win32::FindResourceEntry(instance, res::Type::Bitmap, name)) {
        surface = DecodeImage(e->data, e->size, false);
        origin = NameText(name);
    }
    if (surface)
        surface = Scaled(surface, width, height);
    if (!surface)
        return nullptr;
    std::lock_guard lock(Lock());
    return reinterpret_cast<HANDLE>(NewBitmap(std::move(surface), std::move(origin)));
}

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int capacity) {
    if (buffer == nullptr || capacity < 0)
        return 0;
    // A larger id would be cut to 16 bits by the cast and find another string, 0x10001 the one of
    // id 1, so it counts as missing.
    const res::Entry* e = id <= 0xFFFF
                              ? platform::win32::FindResourceEntry(instance, res::Type::String,
                                                                   MAKEINTRESOURCEW(static_cast<WORD>(id)))
                              : nullptr;
    const auto* text = e ? static_cast<const char16_t*>(e->data) : nullptr;
    const int length = e ? static_cast<int>(e->size) : 0;
    // The caller must offer room for a whole pointer in this mode. When the entry is missing,
    // buffer is left untouched.
    if (capacity == 0) {
        if (e == nullptr)
            return 0;
        std::memcpy(buffer, &text, sizeof text); // buffer is an LPCWSTR* here
        return length;
    }
    // Capacity is at least 1 here, so the terminator has its place: 8 units into a capacity of 5
    // copy 4 and end at index 4. A missing entry has length 0, which skips the memcpy from null
    // and leaves an empty string.
    const int copied = std::min(length, capacity - 1);
    if (copied > 0)
        std::memcpy(buffer, text, std::size_t(copied) * sizeof(char16_t));
    buffer[copied] = 0;
    return copied;
}
