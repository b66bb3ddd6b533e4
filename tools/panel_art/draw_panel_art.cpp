// Draws the panel's artwork, and the pictures the control library's tests draw from, with the
// platform's GDI and writes them as the PNG files that the resource scripts name:
//     draw_panel_art <panel folder> <control test folder>           writes the files into the folders
//     draw_panel_art --check <panel folder> <control test folder>   compares them with the files there
//
// The pictures are made for the eye and for pixel tests alike: the background under the faders and
// meters varies from pixel to pixel (a snapshot taken one pixel off shows), each row of the lit meter
// has a colour of its own (the lit rows can be counted), and lit and unlit thumbs differ.
//
// Places on the main window's 228 x 290 background (the channel strips put their controls there):
// faders 29 x 164 at (45, 64) and (154, 64); meters 9 x 145 at (34, 72), (77, 72), (143, 72), (186, 72);
// level texts 40 x 14 at (40, 231) and (149, 231); mute toggles at (42, 258) and (151, 258).
#include "tools/panel_art/canvas.h"

#include "platform/sim/machine.h"

#include <cmath>
#include <iostream>
#include <string>

namespace {

using art::Canvas;
using art::Rgb;

constexpr COLORREF kAmber = RGB(255, 170, 40);
constexpr COLORREF kLabel = RGB(196, 200, 208);

// The lit meter's colour of row r (0 at the top): from red at the top to green at the bottom, every
// row its own red and green.
COLORREF PeakRow(int r) {
    return Rgb(255 - r, 80 + r, 30);
}

// A fader's track: a dark slot along the thumb's travel with ticks on both sides.
void FaderTrack(Canvas& c, int x, int y) {
    const int centre = x + 14;
    c.Fill(centre - 2, y + 6, centre + 3, y + 158, Rgb(8, 8, 10));
    c.Fill(centre - 1, y + 7, centre + 2, y + 157, Rgb(24, 24, 28));
    for (int tick = y + 8; tick <= y + 155; tick += 147 / 8 + 1) {
        c.Fill(x + 3, tick, x + 9, tick + 1, Rgb(150, 154, 160));
        c.Fill(x + 20, tick, x + 26, tick + 1, Rgb(150, 154, 160));
    }
}

// An unlit meter: a dim copy of the lit bar's ramp, framed.
void MeterWell(Canvas& c, int x, int y) {
    c.Frame(x - 1, y - 1, x + 10, y + 146, Rgb(12, 12, 14));
    for (int r = 0; r < 145; ++r) {
        const COLORREF lit = PeakRow(r);
        const COLORREF dim = Rgb(GetRValue(lit) / 6, GetGValue(lit) / 6, 6 + r % 4);
        c.Fill(x, y + r, x + 9, y + r + 1, dim);
    }
}

void Background(Canvas& c) {
    // Brushed metal: a vertical gradient with a fine pattern that differs from pixel to pixel.
    c.Shade(0, 0, c.width(), c.height(), [&](int x, int y) {
        const int base = 64 - 34 * y / c.height();
        const int grain = (x * 7 + y * 13) % 5 - 2 + ((x ^ y) & 1);
        return Rgb(base + grain, base + 4 + grain, base + 12 + grain);
    });
    c.Fill(0, 0, c.width(), 40, Rgb(22, 24, 28));
    c.Fill(0, 40, c.width(), 41, kAmber);
    c.Text(114, 4, u"VESKA-2", 20, FW_BOLD, kAmber);
    c.Text(114, 25, u"ORVANTIS", 11, FW_NORMAL, kLabel);
    struct Strip {
        int x;                // the fader's left edge
        const char16_t* name; // over the strip
    };
    for (const Strip& s : {Strip{45, u"INPUT"}, Strip{154, u"OUTPUT"}}) {
        const int left = s.x - 19, right = s.x + 56;
        c.Frame(left, 46, right, 286, Rgb(90, 94, 104));
        c.Frame(left + 1, 47, right - 1, 285, Rgb(18, 18, 22));
        c.Text(s.x + 14, 50, s.name, 11, FW_BOLD, kLabel);
        FaderTrack(c, s.x, 64);
        MeterWell(c, s.x - 11, 72);
        MeterWell(c, s.x + 32, 72);
        c.Text(s.x - 7, 218, u"L", 10, FW_BOLD, kLabel);
        c.Text(s.x + 36, 218, u"R", 10, FW_BOLD, kLabel);
        c.Frame(s.x - 6, 230, s.x + 35, 246, Rgb(12, 12, 14));
    }
}

void Thumb(Canvas& c, bool lit) {
    c.Shade(0, 0, 13, 17, [&](int, int y) {
        return lit ? Rgb(255, 200 - 5 * y, 70 - 3 * y) : Rgb(210 - 5 * y, 212 - 5 * y, 218 - 5 * y);
    });
    c.Frame(0, 0, 13, 17, lit ? Rgb(120, 60, 0) : Rgb(40, 40, 44));
    c.Fill(1, 8, 12, 9, lit ? Rgb(255, 255, 255) : Rgb(20, 20, 24));
}

void Peak(Canvas& c) {
    for (int r = 0; r < 145; ++r) {
        const COLORREF lit = PeakRow(r);
        c.Fill(0, r, 9, r + 1, lit);
        const COLORREF edge = Rgb(GetRValue(lit) * 3 / 5, GetGValue(lit) * 3 / 5, 20);
        c.Pixel(0, r, edge);
        c.Pixel(8, r, edge);
    }
}

void Mute(Canvas& c, bool on) {
    c.Fill(0, 0, c.width(), c.height(), on ? Rgb(200, 32, 32) : Rgb(58, 60, 66));
    c.Frame(0, 0, c.width(), c.height(), Rgb(16, 16, 18));
    c.Frame(1, 1, c.width() - 1, c.height() - 1, on ? Rgb(255, 110, 100) : Rgb(92, 94, 100));
    c.Text(c.width() / 2, 3, u"MUTE", 11, FW_BOLD, on ? Rgb(255, 255, 255) : Rgb(150, 152, 158));
}

void About(Canvas& c) {
    c.Shade(0, 0, c.width(), c.height(), [&](int, int y) {
        const int v = 20 + 30 * y / c.height();
        return Rgb(v, v + 2, v + 10);
    });
    c.Frame(0, 0, c.width(), c.height(), kAmber);
    c.Text(c.width() / 2, 24, u"ORVANTIS", 40, FW_BOLD, kAmber);
    c.Text(c.width() / 2, 80, u"VESKA-2 Control Panel", 18, FW_NORMAL, kLabel);
    c.Text(c.width() / 2, 104, u"Version 1.0", 14, FW_NORMAL, kLabel);
    // The faces of the two link buttons.
    c.Fill(73, 140, 237, 164, Rgb(34, 38, 50));
    c.Frame(73, 140, 237, 164, Rgb(80, 86, 100));
    c.Fill(108, 170, 178, 190, Rgb(34, 38, 50));
    c.Frame(108, 170, 178, 190, Rgb(80, 86, 100));
}

// The icon: an amber rounded square with a black V; transparent around the corners.
sim::gdi::Image Icon() {
    Canvas c(32, 32);
    c.Fill(0, 0, 32, 32, kAmber);
    c.Line(9, 9, 16, 24, 4, Rgb(20, 20, 20));
    c.Line(16, 24, 23, 9, 4, Rgb(20, 20, 20));
    sim::gdi::Image image = c.Pixels();
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const double dx = std::max(0.0, std::fabs(x + 0.5 - 16) - 10),
                         dy = std::max(0.0, std::fabs(y + 0.5 - 16) - 10);
            const bool inside = dx * dx + dy * dy <= 36;
            image.pixels[std::size_t(y) * 32 + x] |= inside ? 0xFF000000u : 0;
            if (!inside)
                image.pixels[std::size_t(y) * 32 + x] = 0;
        }
    return image;
}

art::Drawings DrawPanelArt() {
    art::Drawings out = art::DrawArts({
        {"bak_rev_a.png", 228, 290, Background},
        {"fader_off.png", 13, 17, [](Canvas& c) { Thumb(c, false); }},
        {"fader_on.png", 13, 17, [](Canvas& c) { Thumb(c, true); }},
        {"peak.png", 9, 145, Peak},
        {"in_mute_on.png", 34, 18, [](Canvas& c) { Mute(c, true); }},
        {"in_mute_off.png", 34, 18, [](Canvas& c) { Mute(c, false); }},
        {"about.png", 420, 230, About},
    });
    out.emplace_back("icon_129.png", Icon());
    return out;
}

} // namespace

int main(int argc, char** argv) {
    const bool check = argc == 4 && std::string(argv[1]) == "--check";
    if (argc != 3 && !check) {
        std::cerr << "usage: draw_panel_art [--check] <panel folder> <control test folder>\n";
        return 2;
    }
    sim::Machine machine;
    const std::pair<std::string, art::Drawings> sets[] = {{argv[argc - 2], DrawPanelArt()},
                                                          {argv[argc - 1], art::DrawControlTestArt()}};
    int failures = 0;
    for (const auto& [folder, drawings] : sets)
        for (const auto& [file, image] : drawings) {
            const std::string path = folder + "/" + file;
            const bool alpha = file == "icon_129.png";
            if (!check) {
                std::string error;
                if (!sim::gdi::writePng(image, path, &error, alpha)) {
                    std::cerr << path << ": " << error << "\n";
                    ++failures;
                }
                continue;
            }
            const std::optional<sim::gdi::Image> stored = sim::gdi::readPng(path);
            bool same = stored && stored->width == image.width && stored->height == image.height;
            for (std::size_t i = 0; same && i < image.pixels.size(); ++i)
                same = (stored->pixels[i] & (alpha ? 0xFFFFFFFFu : 0xFFFFFFu)) == image.pixels[i];
            if (!same) {
                std::cerr << path
                          << " differs from what draw_panel_art draws; draw it anew (target panel_art)\n";
                ++failures;
            }
        }
    return failures == 0 ? 0 : 1;
}
