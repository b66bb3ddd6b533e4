// What the art programs draw with: a colour bitmap in a memory DC with a few drawing helpers, and the
// list of named pictures a drawing set yields.
#pragma once

#include "platform/sim/gdi.h"
#include "platform/win32/windows.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace art {

// A colour bitmap in a memory DC to draw on.
class Canvas {
public:
    Canvas(int width, int height) : width_(width), height_(height) {
        dc_ = CreateCompatibleDC(nullptr);
        bitmap_ = CreateBitmap(width, height, 1, 32, nullptr);
        old_ = SelectObject(dc_, bitmap_);
        SetBkMode(dc_, TRANSPARENT);
    }
    ~Canvas() {
        SelectObject(dc_, old_);
        DeleteObject(bitmap_);
        DeleteDC(dc_);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    void Pixel(int x, int y, COLORREF c) { SetPixel(dc_, x, y, c); }
    void Fill(int left, int top, int right, int bottom, COLORREF c) {
        HBRUSH brush = CreateSolidBrush(c);
        const RECT r{left, top, right, bottom};
        FillRect(dc_, &r, brush);
        DeleteObject(brush);
    }
    // Every pixel from a function of its place.
    void Shade(int left, int top, int right, int bottom, const std::function<COLORREF(int, int)>& color) {
        for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x)
                Pixel(x, y, color(x, y));
    }
    // A one-pixel frame just inside the rectangle.
    void Frame(int left, int top, int right, int bottom, COLORREF c) {
        Fill(left, top, right, top + 1, c);
        Fill(left, bottom - 1, right, bottom, c);
        Fill(left, top, left + 1, bottom, c);
        Fill(right - 1, top, right, bottom, c);
    }
    void Line(int x0, int y0, int x1, int y1, int width, COLORREF c) {
        const LOGBRUSH brush{BS_SOLID, c, 0};
        HPEN pen = ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_ROUND | PS_JOIN_ROUND, width, &brush, 0,
                                nullptr);
        HGDIOBJ old = SelectObject(dc_, pen);
        MoveToEx(dc_, x0, y0, nullptr);
        LineTo(dc_, x1, y1);
        SelectObject(dc_, old);
        DeleteObject(pen);
    }
    // Text centred on x with its top at y.
    void Text(int x, int y, const std::u16string& text, int height, LONG weight, COLORREF c) {
        HFONT font = CreateFontW(height, 0, 0, 0, weight, 0, 0, 0, ANSI_CHARSET, 0, 0, ANTIALIASED_QUALITY, 0,
                                 u"Arial");
        HGDIOBJ old = SelectObject(dc_, font);
        SetTextColor(dc_, c);
        SetTextAlign(dc_, TA_CENTER | TA_TOP);
        TextOutW(dc_, x, y, text.c_str(), static_cast<int>(text.size()));
        SelectObject(dc_, old);
        DeleteObject(font);
    }
    sim::gdi::Image Pixels() const { return *sim::gdi::bitmapPixels(bitmap_); }

private:
    int width_, height_;
    HDC dc_;
    HBITMAP bitmap_;
    HGDIOBJ old_;
};

inline int Clamp(int v) {
    return v < 0 ? 0 : v > 255 ? 255 : v;
}
inline COLORREF Rgb(int r, int g, int b) {
    return RGB(static_cast<BYTE>(Clamp(r)), static_cast<BYTE>(Clamp(g)), static_cast<BYTE>(Clamp(b)));
}

// A picture to draw: its file, size and drawing.
struct Art {
    const char* file;
    int width, height;
    std::function<void(Canvas&)> draw;
};

using Drawings = std::vector<std::pair<std::string, sim::gdi::Image>>;

inline Drawings DrawArts(const std::vector<Art>& arts) {
    Drawings out;
    for (const Art& a : arts) {
        Canvas c(a.width, a.height);
        a.draw(c);
        out.emplace_back(a.file, c.Pixels());
    }
    return out;
}

// The pictures the control library's tests draw from (tests/panel_controls/art).
Drawings DrawControlTestArt();

} // namespace art
