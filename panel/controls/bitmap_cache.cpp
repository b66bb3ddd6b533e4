#include "panel/controls/bitmap_cache.h"

#include "panel/controls/library_state.h"

#include <string>
#include <string_view>

namespace controls {
namespace {

enum class Source { Resource, File };

std::u16string_view View(const WCHAR* text) {
    return std::u16string_view(text);
}

// The cached bitmap of name, loading it into the first free entry on a miss.
HBITMAP Lookup(HINSTANCE instance, LPCWSTR name, Source source) {
    if (name == nullptr)
        return nullptr;
    LibraryState& library = ThisProcessLibrary();
    const std::u16string_view wanted = View(name);
    // A name the entries cannot hold whole could only be mistaken for another; it is never cached.
    const bool fits = wanted.size() < static_cast<std::size_t>(kBitmapNameUnits);
    if (fits) {
        for (const BitmapCacheEntry& entry : library.bitmapCache)
            if (View(entry.name) == wanted)
                return entry.bitmap; // null too: a failed load is not tried again at once
    }
    BitmapCacheEntry* free = nullptr;
    for (BitmapCacheEntry& entry : library.bitmapCache)
        if (entry.bitmap == nullptr) {
            free = &entry;
            break;
        }
    if (free == nullptr)
        return nullptr;
    HBITMAP bitmap = nullptr;
    if (fits)
        bitmap =
            source == Source::Resource
                ? LoadBitmapW(instance, name)
                : reinterpret_cast<HBITMAP>(LoadImageW(instance, name, IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
    if (bitmap == nullptr && source == Source::Resource)
        MessageBoxW(nullptr, name, u"NotFound", MB_OK);
    if (!fits)
        return nullptr;
    wanted.copy(free->name, wanted.size());
    free->name[wanted.size()] = 0;
    free->bitmap = bitmap;
    return bitmap;
}

} // namespace
} // namespace controls

HBITMAP loadBitmapCached(HINSTANCE instance, LPCWSTR name) {
    return controls::Lookup(instance, name, controls::Source::Resource);
}

HBITMAP loadBitmapFileCached(HINSTANCE instance, LPCWSTR path) {
    return controls::Lookup(instance, path, controls::Source::File);
}

HBITMAP loadBitmapFileByStem(HINSTANCE instance, LPCWSTR stem) {
    if (stem == nullptr)
        return nullptr;
    const std::u16string path = std::u16string(stem) + u".bmp";
    return loadBitmapFileCached(instance, path.c_str());
}
