/*
 * Keeps a patchbay's cables in the caller's routing table, draws them and edits them by mouse. The
 * constructor lays four jack groups over the table's four rows; cableEnd decides whether an entry
 * counts as a cable, and drawing, searching and counting down rely on it. A drag runs press,
 * dragTo, release: press records a start jack and an anchor, dragTo bends the band to the pointer,
 * and release plugs or drops the cable and clears the drag state. The mouse methods invalidate the
 * window, and the drawing passes later read the state they left.
 */
#include "panel/controls/patch_bay.h"

#include "panel/controls/control_window.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// What differs between the two layouts (pixels, window client coordinates).
struct LayoutGeometry {
    LONG jackWidth, jackHeight;
    LONG targetOffset;    // a target jack's left edge right of the group's origin
    LONG groupGap;        // extra pixels after every eighth jack
    LONG centreOffset;    // added to the jack rectangle's mid-point, in x and in y
    POINT imageOffset;    // the jack image's top-left corner inside the jack rectangle
    RECT dragArea;        // what a band move invalidates; bottom -1: to the client's bottom
    POINT groupOrigin[4]; // per row, from the model's origin
};

constexpr LONG kJackPitch = 23; // pixels from one jack's top to the next

constexpr LayoutGeometry kBasic{
    17, 17, 39, 6, 0, {3, 2}, {0, 66, -1, -1}, {{87, 15}, {174, 15}, {261, 15}, {39, 15}}};
// Two rows share the origin {135, 0}; they do not collide because CountsOf gives MMEDOLBY no jacks
// in this layout.
constexpr LayoutGeometry kAdvanced{
    23, 12, 39, 0, 1, {8, 4}, {40, 40, 310, 450}, {{48, 0}, {135, 0}, {135, 0}, {0, 0}}};

const LayoutGeometry& Geometry(PatchLayout layout) {
    return layout == PatchLayout::Basic ? kBasic : kAdvanced;
}

// Jack counts (sources, targets) of each row.
struct RowCounts {
    LONG sources, targets;
};
void CountsOf(PatchLayout layout, LONG capture, LONG playback, RowCounts (&out)[4]) {
    // The basic layout takes its one count from capture and ignores playback; CreateBasic passes
    // the same number for both.
    if (layout == PatchLayout::Basic) {
        const LONG n = capture;
        out[MME] = {n, n};
        out[MMEDOLBY] = {n, 0};
        out[ASIO] = {n, n};
        out[INPUT] = {n, 0};
        return;
    }
    out[MME] = {playback, capture};
    out[MMEDOLBY] = {0, 0};
    out[ASIO] = {playback, capture};
    out[INPUT] = {capture, 0};
}

// The curve from the upper of two ends to the lower, both control points 20 pixels below the lower end.
std::array<POINT, 4> Hanging(POINT a, POINT b) {
    // The ends (100, 20) and (60, 50) give the control points (100, 70) and (60, 70), so the cable
    // sags below its lower end. Ends at equal height take the second return, which gives the same
    // curve run backwards.
    if (a.y < b.y)
        return {a, POINT{a.x, b.y + 20}, POINT{b.x, b.y + 20}, b};
    return {b, POINT{b.x, a.y + 20}, POINT{a.x, a.y + 20}, a};
}

} // namespace

// ---- CPatchGroup -------------------------------------------------------------------------------------

CPatchGroup::CPatchGroup(PatchLayout layout, LONG sourceCount, LONG targetCount, LONG x, LONG y,
                         HBITMAP litImage, HBITMAP jackImage)
    : layout(layout), litImage(litImage), jackImage(jackImage), sourceCount(sourceCount),
      targetCount(targetCount), sourceRects(sourceCount), targetRects(targetCount), sourceLit(sourceCount),
      targetLit(targetCount) {
    const LayoutGeometry& g = Geometry(layout);
    const auto place = [&](LONG left, LONG i) {
        // The integer division adds the gap once per full eight jacks: in the basic layout jack 7
        // starts at y + 161 and jack 8 at y + 184 + 6 = y + 190.
        const LONG top = y + kJackPitch * i + g.groupGap * (i / 8);
        return RECT{left, top, left + g.jackWidth, top + g.jackHeight};
    };
    for (LONG i = 0; i < sourceCount; ++i)
        sourceRects[i] = place(x, i);
    for (LONG j = 0; j < targetCount; ++j)
        targetRects[j] = place(x + g.targetOffset, j);
    if (targetCount > 0)
        bounds = RECT{x, y, targetRects.back().right, targetRects.back().bottom};
    else if (sourceCount > 0)
        bounds = RECT{x, y, sourceRects.back().right, sourceRects.back().bottom};
}

std::optional<std::pair<LONG, LONG>> CPatchGroup::hitTest(LONG x, LONG y) const {
    if (!bounds || !PtInRect(&*bounds, POINT{x, y}))
        return std::nullopt;
    for (LONG i = 0; i < sourceCount; ++i)
        if (PtInRect(&sourceRects[i], POINT{x, y}))
            return std::pair{LONG{0}, i};
    for (LONG j = 0; j < targetCount; ++j)
        if (PtInRect(&targetRects[j], POINT{x, y}))
            return std::pair{LONG{1}, j};
    return std::nullopt;
}

const RECT& CPatchGroup::jackRect(LONG side, LONG index) const {
    return side == 0 ? sourceRects[index] : targetRects[index];
}

POINT CPatchGroup::jackCentre(LONG side, LONG index) const {
    const RECT& r = jackRect(side, index);
    const LONG offset = Geometry(layout).centreOffset;
    // The halves are cut to whole pixels: an advanced jack from 48 to 71 has the mid-point 59, and
    // the offset of 1 makes it 60.
    return {(r.left + r.right) / 2 + offset, (r.top + r.bottom) / 2 + offset};
}

bool CPatchGroup::lit(LONG side, LONG index) const {
    return (side == 0 ? sourceLit[index] : targetLit[index]) != 0;
}

void CPatchGroup::setLit(LONG side, LONG index, bool on) {
    // A jack the group lacks is ignored here, while lit() indexes without a check and needs an
    // existing jack.
    if (hasJack(side, index))
        (side == 0 ? sourceLit : targetLit)[index] = on ? 1 : 0;
}

void CPatchGroup::clearLit() {
    std::fill(sourceLit.begin(), sourceLit.end(), 0);
    std::fill(targetLit.begin(), targetLit.end(), 0);
}

void CPatchGroup::drawJack(LONG side, LONG index) const {
    HBITMAP image = lit(side, index) ? litImage : jackImage;
    const SIZE size = controls::BitmapSize(image);
    const RECT& r = jackRect(side, index);
    const POINT offset = Geometry(layout).imageOffset;
    controls::CopyBitmap(drawDc, r.left + offset.x, r.top + offset.y, size.cx, size.cy, image);
}

void CPatchGroup::drawAll(HDC dc) {
    // This has to be set before the loops, because drawJack takes no DC of its own and draws into
    // this one.
    drawDc = dc;
    for (LONG i = 0; i < sourceCount; ++i)
        drawJack(0, i);
    for (LONG j = 0; j < targetCount; ++j)
        drawJack(1, j);
}

// ---- CPatchBay ---------------------------------------------------------------------------------------

std::unique_ptr<CPatchBay> CPatchBay::CreateAdvanced(HWND window, LONG captureCount, LONG playbackCount,
                                                     LONG x, LONG y, HBITMAP litImage, HBITMAP jackImage,
                                                     RoutingEntry* table) {
    // Rows are 2 entries apart: more channels would run into the next row.
    const auto fits = [](LONG n) { return n >= 0 && n <= static_cast<LONG>(CHANNELS_PER_KIND); };
    if (table == nullptr || !fits(captureCount) || !fits(playbackCount))
        return nullptr;
    return std::unique_ptr<CPatchBay>(new CPatchBay(PatchLayout::Advanced, window, captureCount,
                                                    playbackCount, x, y, litImage, jackImage, table));
}

std::unique_ptr<CPatchBay> CPatchBay::CreateBasic(HWND window, LONG channels, LONG x, LONG y,
                                                  HBITMAP litImage, HBITMAP jackImage, RoutingEntry* table) {
    // Zero channels are accepted and give groups without jacks and rows without entries.
    if (table == nullptr || channels < 0)
        return nullptr;
    return std::unique_ptr<CPatchBay>(
        new CPatchBay(PatchLayout::Basic, window, channels, channels, x, y, litImage, jackImage, table));
}

CPatchBay::CPatchBay(PatchLayout layout, HWND window, LONG captureCount, LONG playbackCount, LONG x, LONG y,
                     HBITMAP litImage, HBITMAP jackImage, RoutingEntry* table)
    : layout_(layout), captureCount(captureCount), playbackCount(playbackCount),
      rowLength(std::max(captureCount, playbackCount)), window(window) {
    // Pen set s, layer l: 10 - 3 l pixels wide, brightness 80 l in the set's channels.
    for (int s = 0; s < kPenSets; ++s)
        for (int l = 0; l < kPenLayers; ++l) {
            // The layers are 10, 7, 4 and 1 pixels wide with brightness 0, 80, 160 and 240.
            // Stroked in that order, they leave a dark edge and a bright core, which makes the
            // cable look round.
            const BYTE b = static_cast<BYTE>(80 * l);
            static constexpr BYTE kChannels[kPenSets][3] = {
                {1, 0, 0}, {0, 1, 0}, {0, 1, 1}, {1, 0, 1}, {1, 1, 0}};
            const COLORREF colour = RGB(kChannels[s][0] * b, kChannels[s][1] * b, kChannels[s][2] * b);
            penBrushes[s][l] = LOGBRUSH{BS_SOLID, colour, 0};
            cablePens[s][l] = ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_ROUND | PS_JOIN_BEVEL,
                                           static_cast<DWORD>(10 - 3 * l), &penBrushes[s][l], 0, nullptr);
        }
    // The advanced rows keep their full stride even when fewer channels are in use: with one
    // channel, row 2 still starts at entry 4. The basic table is packed, so with N channels row 2
    // starts at entry 2 N.
    const LONG stride = layout == PatchLayout::Basic ? captureCount : static_cast<LONG>(CHANNELS_PER_KIND);
    for (LONG k = 0; k < 4; ++k)
        rows[k] = table + stride * k;
    RowCounts counts[4];
    CountsOf(layout, captureCount, playbackCount, counts);
    const LayoutGeometry& g = Geometry(layout);
    for (LONG k = 0; k < 4; ++k)
        groups[k] = std::make_unique<CPatchGroup>(layout, counts[k].sources, counts[k].targets,
                                                  x + g.groupOrigin[k].x, y + g.groupOrigin[k].y, litImage,
                                                  jackImage);
}

// The pens are the GDI objects made here, so they alone are deleted; the images and the routing
// table stay with their owners.
CPatchBay::~CPatchBay() {
    for (auto& set : cablePens)
        for (HPEN pen : set)
            if (pen != nullptr)
                DeleteObject(pen);
}

std::optional<PatchJack> CPatchBay::cableEnd(LONG k, LONG j) const {
    const RoutingEntry& e = rows[k][j];
    if (e.route == 0 || !groups[k]->hasJack(0, j))
        return std::nullopt;
    // The range of targetKind is tested first because it indexes groups on the next line. Callers
    // use the returned jack as an index without testing it again, so a stale or foreign entry must
    // be stopped here.
    if (e.targetKind < 0 || e.targetKind > 3 ||
        !groups[e.targetKind]->hasJack(e.targetColumn, e.targetChannel))
        return std::nullopt;
    return PatchJack{e.targetKind, e.targetColumn, e.targetChannel};
}

void CPatchBay::connect(LONG t, LONG s, LONG c, LONG k, LONG j) {
    // Everything is checked before disconnect, so a request naming a missing jack leaves the
    // source's present cable plugged. Replugging into the same target takes its count from 1 to 0
    // and back to 1.
    if (k < 0 || k > 3 || !groups[k]->hasJack(0, j) || t < 0 || t > 3 || !groups[t]->hasJack(s, c))
        return;
    // A source has one cable: the one it had comes out, lowering its former target's count.
    disconnect(k, j);
    RoutingEntry& source = rows[k][j];
    source.route = 1;
    source.targetKind = t;
    source.targetColumn = s;
    source.targetChannel = c;
    rows[t][c].takeLoopback += 1;
}

void CPatchBay::disconnect(LONG k, LONG j) {
    if (k < 0 || k > 3 || j < 0 || j >= rowLength)
        return;
    RoutingEntry& e = rows[k][j];
    // The end must be read before the fields below are cleared, or the target's count could not be
    // found. The count stops at 0 in case the table came with one too low. An entry that is no
    // cable of the view is still cleared, but lowers no count.
    if (const std::optional<PatchJack> end = cableEnd(k, j)) {
        LONG& count = rows[end->group][end->index].takeLoopback;
        count = count > 0 ? count - 1 : 0;
    }
    e.route = 0;
    e.targetChannel = 0;
    e.targetColumn = 0;
    e.targetKind = 0;
}

std::optional<std::pair<LONG, LONG>> CPatchBay::findCableInto(LONG kind, LONG column, LONG channel) const {
    // An entry without a cable gives an empty optional, which never equals a jack, so no separate
    // test is needed.
    for (LONG k = 0; k < 4; ++k)
        for (LONG j = 0; j < rowLength; ++j)
            if (cableEnd(k, j) == PatchJack{kind, column, channel})
                return std::pair{k, j};
    return std::nullopt;
}

void CPatchBay::disconnectInto(LONG kind, LONG column, LONG channel) {
    // One call pulls one cable: a target with three cables keeps the two that come later in row
    // order.
    if (const auto source = findCableInto(kind, column, channel))
        disconnect(source->first, source->second);
}

std::optional<PatchJack> CPatchBay::hitTest(LONG x, LONG y, bool lastHit) const {
    std::optional<PatchJack> hit;
    for (LONG g = 0; g < 4; ++g)
        if (const auto jack = groups[g]->hitTest(x, y)) {
            hit = PatchJack{g, jack->first, jack->second};
            // Stopping at the first group or going on to the last makes a difference where jacks
            // of two groups overlap: press and release take the lowest group, hovering the
            // highest.
            if (!lastHit)
                break;
        }
    return hit;
}

void CPatchBay::setLit(const PatchJack& jack, bool on) {
    groups[jack.group]->setLit(jack.side, jack.index, on);
}

void CPatchBay::press(LONG x, LONG y) {
    const std::optional<PatchJack> hit = hitTest(x, y, false);
    if (!hit)
        return;
    const auto [g, side, i] = *hit;
    PatchJack start = *hit;
    // A source has at most one cable, found in its own entry; a target may have several, so the
    // first one into it is pulled. Both lookups come before disconnect, which wipes the entry.
    const std::optional<PatchJack> pulledTarget = side == 0 ? cableEnd(g, i) : std::nullopt;
    const std::optional<std::pair<LONG, LONG>> pulledSource =
        side == 1 ? findCableInto(g, 1, i) : std::nullopt;
    if (pulledTarget) {
        // The source end comes out: the cable hangs from its target jack.
        const POINT anchor = groups[pulledTarget->group]->jackCentre(pulledTarget->side, pulledTarget->index);
        anchorX = anchor.x;
        anchorY = anchor.y;
        // The end still plugged becomes the start, so the loose end looks for a jack on the side
        // that was pressed.
        start = *pulledTarget;
        disconnect(g, i);
    } else if (pulledSource) {
        // The target end comes out: the cable hangs from its source jack.
        const auto [row, index] = *pulledSource;
        disconnect(row, index);
        const POINT anchor = groups[row]->jackCentre(0, index);
        anchorX = anchor.x;
        anchorY = anchor.y;
        start = PatchJack{row, 0, index};
    } else {
        clearBand();
        anchorX = x;
        anchorY = y;
    }
    currentGroup = startGroup = start.group;
    currentSide = startSide = start.side;
    currentJack = startJack = start.index;
    setLit(*hit, true);
    // bandActive is set first because dragTo returns at once while it is 0. dragTo's trackHover
    // then sets moved to 1, so the release after a press takes the plugging branch even if the
    // pointer stood still. A simple click on a plugged jack therefore pulls its cable and puts it
    // back.
    bandActive = 1;
    moved = 0;
    dragTo(x, y);
    // The whole window is redrawn, since a pulled cable may have lain outside the drag area.
    InvalidateRect(window, nullptr, TRUE);
}

void CPatchBay::trackHover(LONG x, LONG y) {
    moved = 1;
    const std::optional<PatchJack> hit = hitTest(x, y, true);
    // Over empty space the last jack stays current and lit until another is hit or the button is
    // released.
    if (!hit)
        return;
    const PatchJack current{currentGroup, currentSide, currentJack};
    const PatchJack start{startGroup, startSide, startJack};
    if (*hit == current)
        return;
    // The start jack is spared, so the jack lit by a fresh press keeps its light during the drag.
    if (current != start)
        setLit(current, false);
    currentGroup = hit->group;
    currentSide = hit->side;
    currentJack = hit->index;
    // Only jacks of the other side than the start's light up: those the cable can be plugged into.
    if (hit->side != startSide)
        setLit(*hit, true);
}

void CPatchBay::dragTo(LONG x, LONG y) {
    if (bandActive == 0)
        return;
    trackHover(x, y);
    bandPoints = Hanging(POINT{anchorX, anchorY}, POINT{x, y});
    const RECT& area = Geometry(layout_).dragArea;
    // The basic layout marks its area with a right edge of -1: everything from y 66 down is
    // redrawn across the current client size, so a resized window needs no new numbers.
    if (area.right < 0) {
        RECT client{};
        GetClientRect(window, &client);
        const RECT below{client.left, area.top, client.right, client.bottom};
        InvalidateRect(window, &below, TRUE);
    } else {
        InvalidateRect(window, &area, TRUE);
    }
}

void CPatchBay::release(LONG x, LONG y) {
    if (const std::optional<PatchJack> hit = hitTest(x, y, false)) {
        const auto [g, side, i] = *hit;
        if (moved == 0) {
            // A release that no press on a jack began pulls that jack's cable.
            if (side == 1)
                disconnectInto(g, 1, i);
            else
                disconnect(g, i);
        } else if (side != startSide) {
            if (side == 0)
                connect(startGroup, startSide, startJack, g, i);
            else
                connect(g, 1, i, startGroup, startJack);
        }
    }
    // This part also runs when the release hits no jack, so a pulled cable dropped on empty space
    // stays out. The drag state is cleared after the branches above because they read moved and
    // the start jack.
    InvalidateRect(window, nullptr, TRUE);
    moved = 0;
    bandActive = 0;
    clearBand();
    for (auto& group : groups)
        group->clearLit();
}

void CPatchBay::resetCables() {
    // The entries are written directly instead of through disconnect, which would skip the counts
    // of ends the view cannot show and leave mute and inputMarker alone.
    for (RoutingEntry* row : rows)
        for (LONG j = 0; j < rowLength; ++j) {
            RoutingEntry& e = row[j];
            e.route = e.takeLoopback = e.targetKind = e.targetColumn = e.targetChannel = e.exclusive = 0;
            e.inputMarker = -1;
        }
}

void CPatchBay::drawJacks(HDC dc) {
    for (auto& group : groups)
        group->drawAll(dc);
}

void CPatchBay::strokeCurve(HDC dc, const std::array<POINT, 4>& points, int set) const {
    // The layers go from widest to narrowest; the other way round, the black one would cover the
    // rest. Four points make one Bezier curve: an end, two control points, the other end. Each pen
    // is deselected after its stroke, so the destructor can delete it.
    for (int l = 0; l < kPenLayers; ++l) {
        HGDIOBJ previous = SelectObject(dc, cablePens[set][l]);
        PolyBezier(dc, points.data(), 4);
        if (previous != nullptr)
            SelectObject(dc, previous);
    }
}

void CPatchBay::drawCables(HDC dc) const {
    for (LONG k = 0; k < 4; ++k)
        for (LONG j = 0; j < rowLength; ++j)
            if (const std::optional<PatchJack> end = cableEnd(k, j)) {
                const POINT source = groups[k]->jackCentre(0, j);
                const POINT target = groups[end->group]->jackCentre(end->side, end->index);
                // The source's row picks the pen set, so a cable has the colour of the group it
                // starts from; set 4 is left to the band.
                strokeCurve(dc, Hanging(source, target), k);
            }
}

void CPatchBay::drawBand(HDC dc) const {
    strokeCurve(dc, bandPoints, 4);
}

void CPatchBay::clearBand() {
    bandPoints = {};
}

LONG scaleRounded(LONG a, LONG b, LONG c) {
    if (b == 0)
        return 0;
    // The product is formed in floating point because 100000 x 100000 would overflow a LONG.
    // Halves go up: 3 x 1 / 2 gives 1.5 + 0.5 = 2, and -3 x 1 / 2 gives -1. Large values are exact
    // to about 24 bits.
    const float value = static_cast<float>(a) * static_cast<float>(c) / static_cast<float>(b) + 0.5f;
    // Beyond the 32-bit range the result is limited to it.
    constexpr float kLow = static_cast<float>(std::numeric_limits<std::int32_t>::min());
    // The largest 32-bit integer has no exact float and would round up to 2^31, which the cast to
    // LONG cannot hold.
    constexpr float kHigh = 2147483520.0f; // the largest float below 2^31
    return static_cast<LONG>(std::trunc(std::clamp(value, kLow, kHigh)));
}
