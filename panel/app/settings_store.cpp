/*
 * Each call builds the key path, opens the key, moves one value and closes the key again, so no
 * handle outlives a call. A read lands in a scratch buffer first and reaches the caller only once
 * its type and length are confirmed. The window position is two such values, checked against the
 * current screen when read back.
 */
#include "panel/app/settings_store.h"

#include "panel/app/panel_ids.h"

#include <cstring>

namespace {

constexpr int kKeyUnits = 256 + 8; // the string-table entry (up to 255 units) and "\v10"

// The key's path, built anew for every access.
void KeyPath(HINSTANCE instance, WCHAR (&path)[kKeyUnits]) {
    // The returned length excludes the terminator, so the suffix overwrites it; 255 + 4 + 1 units
    // stay within the 264.
    int n = LoadStringW(instance, IDS_SETTINGS_KEY, path, 256);
    for (const WCHAR c : {u'\\', u'v', u'1', u'0'})
        path[n++] = c;
    path[n] = 0;
}

std::int32_t CentredOrStored(std::int32_t stored, int screen, int size) {
    // With a screen of 1920 and a size of 800, 0 to 1120 is kept; 1200 gives 560, and so does -5,
    // which becomes 4294967291 unsigned.
    const std::int32_t centred = (screen - size) / 2;
    return static_cast<std::uint32_t>(stored) > static_cast<std::uint32_t>(screen - size) ? centred : stored;
}

} // namespace

bool loadRegBinary(HINSTANCE instance, LPCWSTR valueName, const void* fallback, void* destination,
                   DWORD size) {
    WCHAR path[kKeyUnits];
    KeyPath(instance, path);
    bool taken = false;
    HKEY key = nullptr;
    if (RegOpenKeyW(HKEY_CURRENT_USER, path, &key) == ERROR_SUCCESS) {
        // Read into a buffer of its own: a value of another size or type must not touch the destination.
        auto* scratch = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, size));
        DWORD type = 0;
        // Goes in as the buffer's capacity and comes back as the value's length: a longer value
        // fails the query, a shorter one succeeds and is caught by the comparison with size.
        DWORD stored = size;
        taken = scratch != nullptr &&
                RegQueryValueExW(key, valueName, nullptr, &type, scratch, &stored) == ERROR_SUCCESS &&
                type == REG_BINARY && stored == size;
        if (taken)
            std::memcpy(destination, scratch, size);
        HeapFree(GetProcessHeap(), 0, scratch);
        RegCloseKey(key);
    }
    // memmove, because fallback and destination may be the same memory.
    if (!taken)
        std::memmove(destination, fallback, size);
    return taken;
}

void saveRegBinary(HINSTANCE instance, LPCWSTR valueName, const void* data, DWORD size) {
    WCHAR path[kKeyUnits];
    KeyPath(instance, path);
    HKEY key = nullptr;
    if (RegCreateKeyW(HKEY_CURRENT_USER, path, &key) != ERROR_SUCCESS)
        return;
    RegSetValueExW(key, valueName, 0, REG_BINARY, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
}

void saveWindowPosition(HINSTANCE instance, HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    const std::int32_t x = r.left, y = r.top;
    saveRegBinary(instance, u"WinX", &x, sizeof x);
    saveRegBinary(instance, u"WinY", &y, sizeof y);
}

POINT storedWindowPosition(HINSTANCE instance, int width, int height) {
    const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
    const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
    const std::int32_t centredX = (screenWidth - width) / 2;
    const std::int32_t centredY = (screenHeight - height) / 2;
    std::int32_t x = 0, y = 0;
    // The centred values are the fallback, so a missing coordinate comes out centred.
    loadRegBinary(instance, u"WinX", &centredX, &x, sizeof x);
    loadRegBinary(instance, u"WinY", &centredY, &y, sizeof y);
    return POINT{CentredOrStored(x, screenWidth, width), CentredOrStored(y, screenHeight, height)};
}
