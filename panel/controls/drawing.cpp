/*
 * Provides integer range mapping and the bitmap work behind backgrounds and transparent images.
 * The snapshot functions copy a rectangle of a larger picture into a new bitmap that the caller
 * must delete, and snapshotBackground merely supplies the library's host picture as the source.
 * transparentBlt derives a one-bit mask from the image's corner pixel and combines mask, image and
 * destination with raster operations, altering the source on the way.
 */
#include "panel/controls/drawing.h"

#include "panel/controls/control_window.h"
#include "panel/controls/library_state.h"

#include <cmath>
#include <cstdint>
#include <limits>

LONG mapLinear(LONG a, LONG b, LONG c, LONG d, LONG e) {
    // The differences wrap as 32-bit integers do.
    const auto difference = [](LONG x, LONG y) {
        // Unsigned subtraction wraps by definition, where signed overflow would be undefined.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) - static_cast<std::uint32_t>(y));
    };
    const std::int32_t span = difference(d, e);
    if (span == 0)
        return b;
    // The first factor is a double, so the product cannot overflow an integer. Mapping 64 from 0
    // .. 127 onto 0 .. 100 gives 100 * 64 / 127 = 50.39, cut to 50.
    double quotient = std::trunc(static_cast<double>(difference(a, b)) * difference(c, e) / span);
    constexpr double kLow = std::numeric_limits<std::int32_t>::min(),
                     kHigh = std::numeric_limits<std::int32_t>::max();
    // Converting a double outside the 32-bit range to an integer is undefined, hence the limit
    // before the cast.
    quotient = quotient < kLow ? kLow : quotient > kHigh ? kHigh : quotient;
    return static_cast<LONG>(static_cast<std::uint32_t>(b) +
                             static_cast<std::uint32_t>(static_cast<std::int32_t>(quotient)));
}

HBITMAP snapshotBitmap(HWND host, int x, int y, int width, int height, HBITMAP source) {
    HDC hostDc = GetDC(host);
    if (hostDc == nullptr)
        return nullptr;
    HBITMAP snapshot = CreateCompatibleBitmap(hostDc, width, height);
    if (snapshot != nullptr && source != nullptr) {
        // Both DCs close at the end of this block, so the snapshot is no longer selected anywhere
        // when the caller receives it.
        const controls::BitmapDc into(hostDc, snapshot);
        const controls::BitmapDc from(hostDc, source);
        BitBlt(into.dc(), 0, 0, width, height, from.dc(), x, y, SRCCOPY);
    }
    ReleaseDC(host, hostDc);
    return snapshot;
}

HBITMAP snapshotBackground(HWND host, int x, int y, int width, int height) {
    return snapshotBitmap(host, x, y, width, height, controls::ThisProcessLibrary().hostBackground);
}

void transparentBlt(HDC dest, HDC source, int x, int y, int width, int height) {
    HDC maskDc = CreateCompatibleDC(dest);
    HBITMAP mask = CreateBitmap(width, height, 1, 1, nullptr);
    HGDIOBJ oldMask = SelectObject(maskDc, mask);
    // The mask: white where the source has the key colour, black elsewhere.
    const COLORREF key = GetPixel(source, 0, 0);
    const COLORREF oldBackground = SetBkColor(source, key);
    // Copying colour to monochrome turns pixels equal to the source DC's background colour white
    // and the others black, which is why the key was set as background colour.
    BitBlt(maskDc, 0, 0, width, height, source, 0, 0, SRCCOPY);
    // Has to come before the mask is copied back: monochrome to colour uses the target DC's text
    // and background colours, and white must stand for all bits set in the AND below.
    SetBkColor(source, oldBackground);
    // Key-coloured pixels of the source turn black, so that OR-ing it in leaves the destination there.
    BitBlt(maskDc, 0, 0, width, height, nullptr, 0, 0, DSTINVERT);
    BitBlt(source, 0, 0, width, height, maskDc, 0, 0, SRCAND);
    // Inverted back to white at the key pixels, so the AND into the destination keeps those pixels
    // and blackens the rest for the image to be ORed in.
    BitBlt(maskDc, 0, 0, width, height, nullptr, 0, 0, DSTINVERT);
    // Clear the image's opaque pixels in the destination, then draw them.
    BitBlt(dest, x, y, width, height, maskDc, 0, 0, SRCAND);
    BitBlt(dest, x, y, width, height, source, 0, 0, SRCPAINT);
    SelectObject(maskDc, oldMask);
    DeleteObject(mask);
    DeleteDC(maskDc);
}
