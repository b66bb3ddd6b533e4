// The pictures the control library's tests draw from: the images of the state buttons, the slider,
// the knob, the ring and the two-bar meter, and the routing windows' backgrounds, jacks and switches.
// Every picture has colours of its own; backgrounds vary from pixel to pixel (a copy one pixel off
// shows), ramps give each row its own colour, and thumbs and indicators keep the key colour magenta in
// their top-left pixel for the transparent copy.
#include "tools/panel_art/canvas.h"

namespace art {
namespace {

constexpr COLORREF kKey = RGB(255, 0, 255);
constexpr COLORREF kInk = RGB(220, 222, 228);

// A flat picture of one colour with a darker frame.
void Flat(Canvas& c, COLORREF color) {
    c.Fill(0, 0, c.width(), c.height(), color);
    c.Frame(0, 0, c.width(), c.height(),
            Rgb(GetRValue(color) / 2, GetGValue(color) / 2, GetBValue(color) / 2));
}

// A background whose every pixel differs from its neighbours, tinted.
void Grain(Canvas& c, int r, int g, int b) {
    c.Shade(0, 0, c.width(), c.height(), [&](int x, int y) {
        const int grain = (x * 7 + y * 13) % 9 + ((x ^ y) & 1) * 3;
        return Rgb(r + grain + y / 4, g + grain + x / 4, b + grain);
    });
}

// A thumb or indicator: a body of its own colour, transparent (key) corners.
void Knobby(Canvas& c, COLORREF body) {
    c.Fill(0, 0, c.width(), c.height(), body);
    c.Frame(0, 0, c.width(), c.height(), Rgb(GetRValue(body) / 3, GetGValue(body) / 3, GetBValue(body) / 3));
    for (const POINT p : {POINT{0, 0}, POINT{c.width() - 1, 0}, POINT{0, c.height() - 1},
                          POINT{c.width() - 1, c.height() - 1}})
        c.Pixel(p.x, p.y, kKey);
}

// A vertical ramp: row r its own colour.
void Ramp(Canvas& c) {
    for (int r = 0; r < c.height(); ++r)
        c.Fill(0, r, c.width(), r + 1, Rgb(250 - 2 * r, 40 + 2 * r, 60 + r % 7));
}

void RingFace(Canvas& c, bool active) {
    Grain(c, active ? 40 : 20, active ? 60 : 24, active ? 30 : 28);
    const COLORREF arc = active ? Rgb(120, 230, 90) : Rgb(70, 74, 80);
    c.Frame(3, 3, c.width() - 3, c.height() - 3, arc);
}

// A group's name over its jacks.
void Caption(Canvas& c, int x, int y, const std::u16string& name) {
    c.Text(x, y, name, 11, FW_BOLD, kInk);
}

// The basic patchbay: groups at INPUT 67, MME 115, WDM 202, ASIO 289 (x of their first jacks; the model
// stands at (28, 53)), mute switches at y 51.
void BasicPatchBay(Canvas& c) {
    Grain(c, 28, 30, 40);
    c.Fill(0, 0, c.width(), 26, Rgb(16, 18, 26));
    c.Text(c.width() / 2, 5, u"PatchLOOM", 14, FW_BOLD, Rgb(255, 170, 40));
    const struct {
        int x;
        const char16_t* name;
    } groups[] = {{75, u"INPUT"}, {143, u"MME"}, {210, u"WDM"}, {317, u"ASIO"}};
    for (const auto& g : groups)
        Caption(c, g.x, 34, g.name);
}

// The advanced patchbay: groups at INPUT 41, MME 89, ASIO 176 (the model stands at (41, 52)), mute
// switches at y 37.
void AdvancedPatchBay(Canvas& c) {
    Grain(c, 22, 34, 30);
    c.Text(c.width() / 2, 4, u"PatchLOOM", 14, FW_BOLD, Rgb(120, 220, 255));
    Caption(c, 52, 22, u"IN");
    Caption(c, 120, 22, u"MME");
    Caption(c, 207, 22, u"ASIO");
}

void Jack(Canvas& c, bool lit) {
    c.Fill(0, 0, c.width(), c.height(), lit ? Rgb(255, 220, 60) : Rgb(60, 62, 70));
    c.Frame(0, 0, c.width(), c.height(), lit ? Rgb(160, 90, 0) : Rgb(14, 14, 16));
    c.Fill(c.width() / 2 - 1, c.height() / 2 - 1, c.width() / 2 + 1, c.height() / 2 + 1,
           lit ? Rgb(90, 40, 0) : Rgb(4, 4, 6));
}

void Switch(Canvas& c, bool on, COLORREF onColor, const std::u16string& text) {
    c.Fill(0, 0, c.width(), c.height(), on ? onColor : Rgb(54, 56, 62));
    c.Frame(0, 0, c.width(), c.height(), Rgb(12, 12, 14));
    c.Text(c.width() / 2, 1, text, 10, FW_BOLD, on ? Rgb(255, 255, 255) : Rgb(150, 152, 158));
}

// The output routing window: rows at y 34 + 23 i, buttons at x 48 and 92, numbers at 70.
void OutputRouting(Canvas& c, bool linked) {
    Grain(c, 24, 22, linked ? 44 : 24);
    c.Text(c.width() / 2, 6, linked ? u"OUT PAIRS" : u"OUT ORDER", 12, FW_BOLD, kInk);
    for (int i = 0; i < 8; ++i) {
        const int y = 34 + 23 * i;
        c.Text(24, y + 5, std::u16string(1, static_cast<char16_t>(u'A' + i)), 11, FW_BOLD,
               Rgb(140, 142, 150));
        if (linked && i % 2 == 1)
            c.Fill(48, y - 12, 112, y - 10, Rgb(255, 170, 40)); // the bracket that joins a pair
    }
}

void Arrow(Canvas& c, bool up) {
    c.Fill(0, 0, c.width(), c.height(), up ? Rgb(40, 110, 60) : Rgb(110, 40, 50));
    c.Frame(0, 0, c.width(), c.height(), Rgb(10, 10, 12));
    for (int row = 0; row < 6; ++row) {
        const int y = up ? 7 + row : 12 - row;
        c.Fill(c.width() / 2 - row, y, c.width() / 2 + row + 1, y + 1, Rgb(235, 235, 240));
    }
}

} // namespace

Drawings DrawControlTestArt() {
    return DrawArts({
        // state buttons
        {"state_a.png", 24, 16, [](Canvas& c) { Flat(c, Rgb(200, 40, 40)); }},
        {"state_b.png", 24, 16, [](Canvas& c) { Flat(c, Rgb(40, 200, 40)); }},
        {"state_c.png", 24, 16, [](Canvas& c) { Flat(c, Rgb(40, 40, 200)); }},
        {"state_d.png", 24, 16, [](Canvas& c) { Flat(c, Rgb(200, 200, 40)); }},
        // slider, knob, ring, two-bar meter
        {"vs_back.png", 20, 100, [](Canvas& c) { Grain(c, 30, 40, 90); }},
        {"vs_fill.png", 20, 100, [](Canvas& c) { Grain(c, 150, 60, 20); }},
        {"vs_thumb.png", 14, 10, [](Canvas& c) { Knobby(c, Rgb(200, 204, 210)); }},
        {"vs_thumb_lit.png", 14, 10, [](Canvas& c) { Knobby(c, Rgb(255, 190, 60)); }},
        {"knob_back.png", 40, 40, [](Canvas& c) { Grain(c, 50, 30, 60); }},
        {"knob_dot.png", 6, 6, [](Canvas& c) { Flat(c, Rgb(230, 230, 230)); }},
        {"knob_dot_lit.png", 6, 6, [](Canvas& c) { Flat(c, Rgb(255, 80, 80)); }},
        {"ring_back.png", 50, 50, [](Canvas& c) { RingFace(c, false); }},
        {"ring_active.png", 50, 50, [](Canvas& c) { RingFace(c, true); }},
        {"peak_back.png", 30, 120, [](Canvas& c) { Grain(c, 20, 50, 50); }},
        {"peak_bar.png", 9, 100, Ramp},
        // routing windows
        {"ploom_basic.png", 380, 150, BasicPatchBay},
        {"ploom_jack.png", 11, 13, [](Canvas& c) { Jack(c, false); }},
        {"ploom_jack_lit.png", 11, 13, [](Canvas& c) { Jack(c, true); }},
        {"ploom_mute.png", 30, 12, [](Canvas& c) { Switch(c, false, 0, u"M"); }},
        {"ploom_mute_on.png", 30, 12, [](Canvas& c) { Switch(c, true, Rgb(200, 30, 30), u"M"); }},
        {"ploom_advanced.png", 270, 140, AdvancedPatchBay},
        {"pl_jack.png", 7, 5, [](Canvas& c) { Jack(c, false); }},
        {"pl_jack_lit.png", 7, 5, [](Canvas& c) { Jack(c, true); }},
        {"pl_btn.png", 40, 12, [](Canvas& c) { Switch(c, false, 0, u"MUTE"); }},
        {"pl_btn_on.png", 40, 12, [](Canvas& c) { Switch(c, true, Rgb(210, 40, 30), u"MUTE"); }},
        {"routing_linked.png", 140, 226, [](Canvas& c) { OutputRouting(c, true); }},
        {"routing_unlinked.png", 140, 226, [](Canvas& c) { OutputRouting(c, false); }},
        {"routing_up.png", 20, 20, [](Canvas& c) { Arrow(c, true); }},
        {"routing_down.png", 20, 20, [](Canvas& c) { Arrow(c, false); }},
        {"routing_link_on.png", 36, 16, [](Canvas& c) { Switch(c, true, Rgb(40, 120, 200), u"LINK"); }},
        {"routing_link_off.png", 36, 16, [](Canvas& c) { Switch(c, false, 0, u"LINK"); }},
    });
}

} // namespace art
