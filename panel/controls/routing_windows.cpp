/*
 * Runs three popup windows that edit a table in place: two patchbays sharing one message handler,
 * and an output order editor. Each creator loads its pictures, sizes the window from one of them,
 * fills the window's data block and then adds the child switches. The switches and the menu report
 * back through WM_COMMAND; the handler changes the table, updates what is shown and posts a notice
 * to the owner. Patchbay mouse input goes to a CPatchBay model, which also draws the jacks and
 * cables. Cached bitmaps are not freed here, but the model is dropped on WM_DESTROY.
 */
#include "panel/controls/routing_windows.h"

#include "panel/controls/bitmap_cache.h"
#include "panel/controls/control_window.h"
#include "panel/controls/label.h"
#include "panel/controls/patch_bay.h"
#include "panel/controls/toggle.h"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace controls {
namespace {

// WS_VISIBLE is left out, so a new window stays hidden until its owner shows it. The border in
// WS_POPUPWINDOW and WS_DLGFRAME together make the title bar.
constexpr DWORD kStyle = WS_POPUPWINDOW | WS_DLGFRAME;
constexpr int kMenuMargin = 15; // pixels the menu windows add each way
constexpr COLORREF kNumberText = 0x989796, kNumberBack = 0x1A1816;

// Both patchbay layouts use this block. The index in muteSwitches is also the row in the model and
// the offset from kPloomMuteMme, so the three must keep the same order.
struct PatchWindowData {
    UINT_PTR windowId;
    LONG playbackCount, captureCount;
    HBITMAP litJackImage, jackImage, background; // the cache's
    std::unique_ptr<CPatchBay> model;            // null when it could not be made
    HWND muteSwitches[3];                        // rows MME, WDM, ASIO
};

struct OutputRoutingData {
    UINT_PTR windowId;
    LONG rowCount;                            // 2, 4, 6 or 8
    HBITMAP shownBackground, otherBackground; // the cache's
    // Only the first rowCount places of each array are filled; loops over them must stop there.
    HWND downButtons[kRoutingMaxRows], upButtons[kRoutingMaxRows], numberLabels[kRoutingMaxRows];
    HWND linkSwitch;
    LONG linked; // 1 while the rows move in pairs
    LONG* order; // the owner's: rowCount output numbers from 0
};

void SetControlText(HWND control, LPCWSTR text) {
    SendMessageW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

void SetControlCheck(HWND control, bool checked) {
    SendMessageW(control, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

// Posted, not sent: the handler finishes its own work before the owner reacts. For an owned popup
// GetParent gives the owner. The high word of wParam is 0, because only the low 16 bits of
// windowId are passed.
void NotifyOwner(HWND window, UINT_PTR windowId) {
    PostMessageW(GetParent(window), WM_COMMAND, LOWORD(windowId), reinterpret_cast<LPARAM>(window));
}

// Blocks until the box is answered. Cancel, Esc and a box that could not be opened all count as
// no.
bool Confirmed(LPCWSTR caption) {
    return MessageBoxW(nullptr, u"Are you sure ?", caption, MB_OKCANCEL) == IDOK;
}

// Hiding the window and showing it again repaints it and its switches.
void ShowAgain(HWND window) {
    ShowWindow(window, SW_HIDE);
    ShowWindow(window, SW_SHOW);
}

// Closing the window only hides it (its owner destroys it); other system commands are the default's.
LRESULT SystemCommand(HWND window, WPARAM wParam, LPARAM lParam) {
    // Windows uses the low four bits of wParam internally, so they are masked off before the
    // comparison.
    if ((wParam & 0xFFF0) != SC_CLOSE)
        return DefWindowProcW(window, WM_SYSCOMMAND, wParam, lParam);
    ShowWindow(window, SW_HIDE);
    return 0;
}

// A popup window around a client area that holds background (and the menu's margin).
HWND CreateRoutingWindow(LPCWSTR className, LPCWSTR title, HINSTANCE instance, HWND owner, int x, int y,
                         HBITMAP background, WORD menuItem) {
    const SIZE size = BitmapSize(background);
    // A background 400 wide with a border of 1 and a frame of 4 gives 400 + 2 + 4 = 406, and 421
    // once the menu margin is added.
    int width = size.cx + 2 * GetSystemMetrics(SM_CXBORDER) + GetSystemMetrics(SM_CXFRAME);
    int height = size.cy + 2 * GetSystemMetrics(SM_CYBORDER) + GetSystemMetrics(SM_CYFRAME) +
                 GetSystemMetrics(SM_CYCAPTION);
    HMENU menu = nullptr;
    if (menuItem != 0) {
        // Choosing the item sends WM_COMMAND with menuItem in the low word of wParam, so a reset
        // takes the same path as the switches.
        menu = CreateMenu();
        AppendMenuW(menu, MF_STRING, menuItem, u"Reset");
        width += kMenuMargin;
        height += GetSystemMetrics(SM_CYMENU) + kMenuMargin;
    }
    HWND window =
        CreateWindowExW(0, className, title, kStyle, x, y, width, height, owner, menu, instance, nullptr);
    // A window destroys its own menu when it goes; only after a failed creation does the menu
    // still belong to this function.
    if (window == nullptr && menu != nullptr)
        DestroyMenu(menu);
    return window;
}

// ---- patchbay windows --------------------------------------------------------------------------------

void PaintPatchBay(HWND window, PatchWindowData& d) {
    PaintWith(window, [&](HDC dc) {
        const Composition picture(window, dc);
        CopyBitmap(picture.dc(), 0, 0, picture.width(), picture.height(), d.background);
        // The order sets what lies on top: jacks first, cables over them, and the band of a
        // running drag last. Without a model only the background is shown.
        if (d.model) {
            d.model->drawJacks(picture.dc());
            d.model->drawCables(picture.dc());
            if (d.model->dragging())
                d.model->drawBand(picture.dc());
        }
        picture.Present(dc);
    });
    if (!d.model)
        return;
    // The switches always show the table's mute flags after a paint.
    for (LONG row = 0; row < 3; ++row)
        SetControlCheck(d.muteSwitches[row], d.model->entry(row, 0).exclusive == 1);
}

// Serves both patchbay windows. The advanced flag selects the area in which a drag is followed and
// enables the reset command, which the basic window ignores.
LRESULT PatchBayMessage(HWND window, PatchWindowData& d, UINT message, WPARAM wParam, LPARAM lParam,
                        bool advanced) {
    // The coordinates are read unsigned: a captured pointer 5 pixels left of the client arrives as
    // 65531 and fails the upper bound of the move test.
    const LONG x = LOWORD(static_cast<std::uint64_t>(lParam)), y = HIWORD(static_cast<std::uint64_t>(lParam));
    CPatchBay* model = d.model.get();
    switch (message) {
    case WM_DESTROY:
        // Messages that still arrive after this find a null model, which the branches below check
        // for.
        d.model.reset();
        return 0;
    case WM_PAINT:
        PaintPatchBay(window, d);
        return 0;
    case WM_COMMAND: {
        const WORD command = LOWORD(wParam);
        if (model == nullptr)
            return 0;
        if (command >= kPloomMuteMme && command <= kPloomMuteAsio) {
            const LONG row = command - kPloomMuteMme;
            // A reference, so the flip changes the table entry itself. 0 becomes 1, and any other
            // value becomes 0.
            LONG& mute = model->entry(row, 0).exclusive;
            mute = mute == 0 ? 1 : 0;
            SetControlCheck(d.muteSwitches[row], mute == 1);
            NotifyOwner(window, d.windowId);
        } else if (advanced && command == kPloomReset && Confirmed(u"Reset PatchLOOM settings")) {
            // The cables are cleared before the notice is posted, so the owner reads the emptied
            // table. Showing the window again repaints it, and that paint also sets the mute
            // switches from the table.
            model->resetCables();
            NotifyOwner(window, d.windowId);
            ShowAgain(window);
        }
        return 0;
    }
    case WM_SYSCOMMAND:
        return SystemCommand(window, wParam, lParam);
    case WM_MOUSEMOVE: {
        // Moves reach the window from outside too while it holds the mouse; the band follows only
        // inside (the advanced window: inside its cable area).
        RECT client{};
        GetClientRect(window, &client);
        // The advanced bounds include both ends. The basic test needs no lower bounds, since
        // unsigned coordinates cannot be negative.
        const bool inside =
            advanced ? x >= 41 && x <= 309 && y >= 41 && y <= 449 : x < client.right && y < client.bottom;
        // wParam carries the key-state flags; 0 means that no mouse button, Shift or Ctrl is held.
        if (model != nullptr && wParam != 0 && inside)
            model->dragTo(x, y);
        return 0;
    }
    case WM_LBUTTONDOWN:
        if (model != nullptr) {
            // The window holds the mouse through a drag, so that a release outside it ends the drag.
            SetCapture(window);
            model->press(x, y);
        }
        return 0;
    case WM_LBUTTONUP:
        if (model != nullptr) {
            // The model handles the release first. The mouse is then let go only if this window
            // still holds it, so another window's capture is left alone.
            model->release(x, y);
            if (GetCapture() == window)
                ReleaseCapture();
        }
        // Posted for every release, even without a model or a changed cable, so the owner must
        // accept a notice that brings no change.
        NotifyOwner(window, d.windowId);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// ---- output routing window ---------------------------------------------------------------------------

void Relabel(const OutputRoutingData& d, LONG row) {
    WCHAR text[24];
    // The number is widened before the + 1, so even the largest LONG cannot overflow. An order
    // value of 0 shows as "1".
    wnsprintfW(text, 24, u"%lld", static_cast<long long>(d.order[row]) + 1);
    SetControlText(d.numberLabels[row], text);
}

// Moves the row's output number by one, not its place in the list. Nothing keeps the numbers
// distinct: with 0, 1, 2, 3 and no link, row 0 up gives 1, 1, 2, 3.
void MoveRow(OutputRoutingData& d, LONG row, bool up) {
    // Rows pair as 0 with 1, 2 with 3 and so on: row 4 gives 5, and row 5 gives 4.
    const LONG partner = row % 2 == 0 ? row + 1 : row - 1;
    const LONG a = d.linked == 1 ? std::min(row, partner) : row;
    const LONG b = d.linked == 1 ? std::max(row, partner) : row;
    LONG* order = d.order;
    const LONG n = d.rowCount;
    // Both numbers must have room, or neither moves. With four linked rows at 0, 1, 2, 3, row 2 up
    // does nothing because row 3 would reach 4; row 0 up gives 1, 2, 2, 3.
    const bool moves = up ? order[a] + 1 < n && order[b] + 1 < n : order[a] > 0 && order[b] > 0;
    if (!moves)
        return;
    const LONG step = up ? 1 : -1;
    order[a] += step;
    // Unlinked, a and b are the same row, which would otherwise step twice.
    if (b != a)
        order[b] += step;
    Relabel(d, a);
    Relabel(d, b);
}

// Links or unlinks the rows: the odd rows' buttons go while linked, and the linked picture shows.
void SetLinked(HWND window, OutputRoutingData& d, LONG linked) {
    // Swaps only on a real change: a reset calls this with 0 even when the rows are already
    // unlinked, and a swap would then bring up the linked picture.
    if (linked != d.linked)
        std::swap(d.shownBackground, d.otherBackground);
    d.linked = linked;
    // The even row's buttons stay, and MoveRow moves the whole pair from them.
    for (LONG row = 1; row < d.rowCount; row += 2) {
        ShowWindow(d.downButtons[row], linked == 1 ? SW_HIDE : SW_SHOW);
        ShowWindow(d.upButtons[row], linked == 1 ? SW_HIDE : SW_SHOW);
    }
    Repaint(window, true);
    // Paints at once instead of waiting for the queue to run dry.
    UpdateWindow(window);
    SetControlCheck(d.linkSwitch, linked == 1);
}

LRESULT OutputRoutingMessage(HWND window, OutputRoutingData& d, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PAINT:
        PaintWith(window, [&](HDC dc) {
            RECT client{};
            GetClientRect(window, &client);
            CopyBitmap(dc, 0, 0, client.right, client.bottom, d.shownBackground);
        });
        return 0;
    // Sent when the window is shown or hidden. Relabelling here picks up numbers the owner wrote
    // into the table while the window was out of sight.
    case WM_SHOWWINDOW:
        for (LONG row = 0; row < d.rowCount; ++row)
            Relabel(d, row);
        return 0;
    case WM_COMMAND: {
        const WORD command = LOWORD(wParam);
        // Accepts the identifiers of all eight possible rows, then checks the row against
        // rowCount. 6290 is row 2 up; in a two-row window it moves nothing, yet the owner is still
        // told. The same holds for a row already at its limit.
        if (command >= kRoutingUp && command < kRoutingUp + kRoutingMaxRows) {
            if (command - kRoutingUp < d.rowCount)
                MoveRow(d, command - kRoutingUp, true);
            NotifyOwner(window, d.windowId);
        } else if (command >= kRoutingDown && command < kRoutingDown + kRoutingMaxRows) {
            if (command - kRoutingDown < d.rowCount)
                MoveRow(d, command - kRoutingDown, false);
            NotifyOwner(window, d.windowId);
        } else if (command == kRoutingLink) {
            SetLinked(window, d, d.linked == 0 ? 1 : 0);
            NotifyOwner(window, d.windowId);
        } else if (command == kRoutingReset && Confirmed(u"Reset output channels")) {
            for (LONG row = 0; row < d.rowCount; ++row) {
                d.order[row] = row;
                Relabel(d, row);
            }
            // Unlinking goes through SetLinked, so the background, the hidden buttons and the link
            // switch follow the flag.
            SetLinked(window, d, 0);
            NotifyOwner(window, d.windowId);
            ShowAgain(window);
        }
        return 0;
    }
    case WM_SYSCOMMAND:
        return SystemCommand(window, wParam, lParam);
    case WM_LBUTTONDOWN:
        return 0;
    // Releasing the mouse on the window's own area posts a notice although the order is unchanged.
    case WM_LBUTTONUP:
        NotifyOwner(window, d.windowId);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace
} // namespace controls

namespace controls {
namespace {

// A patchbay window's pictures (the cache's) and its block, filled but for the model and switches.
struct PatchImages {
    HBITMAP background, lit, jack;
};
// Called before the window exists, because the background's size decides the window's.
PatchImages LoadPatchImages(HINSTANCE instance, LPCWSTR background, LPCWSTR litJack, LPCWSTR jack) {
    return {loadBitmapCached(instance, background), loadBitmapCached(instance, litJack),
            loadBitmapCached(instance, jack)};
}
// Needs a window that was created successfully. The caller sets the counts, model and switches
// afterwards.
PatchWindowData& FillPatchWindow(HWND window, UINT_PTR id, const PatchImages& images) {
    PatchWindowData& d = *BlockOf<PatchWindowData>(window);
    d.windowId = id;
    d.litJackImage = images.lit;
    d.jackImage = images.jack;
    d.background = images.background;
    return d;
}

} // namespace
} // namespace controls

HWND createPatchBay(HINSTANCE instance, HWND parent, UINT_PTR id, LONG channels, LPCWSTR background,
                    LPCWSTR litJack, LPCWSTR jack, RoutingEntry* table) {
    using namespace controls;
    const PatchImages images = LoadPatchImages(instance, background, litJack, jack);
    RECT around{};
    GetWindowRect(parent, &around);
    // The opposite edges are added and divided by 3: a parent from 300 to 900 gives x = 400.
    HWND window = CreateRoutingWindow(u"Kel_PloomClass", u"PatchLOOM(R)-3.0", instance, parent,
                                      (around.left + around.right) / 3, (around.top + around.bottom) / 3,
                                      images.background, 0);
    if (window == nullptr)
        return nullptr;
    PatchWindowData& d = FillPatchWindow(window, id, images);
    d.captureCount = channels; // the basic window keeps its one count here
    d.model = CPatchBay::CreateBasic(window, channels, 28, 53, images.lit, images.jack, table);
    // The identifiers rise with k, which lets the handler recover the row by subtraction. The
    // switches stand at x = 110, 197 and 284; the first paint sets their state from the table.
    for (int k = 0; k < 3; ++k)
        d.muteSwitches[k] =
            createToggle(instance, window, kPloomMuteMme + k, 110 + 87 * k, 51, u"PLOOMMUTE_F", u"PLOOMMUTE");
    return window;
}

HWND createPatchBayAdvance(HINSTANCE instance, HWND parent, UINT_PTR id, int x, int y, LONG captureCount,
                           LONG playbackCount, LPCWSTR background, LPCWSTR litJack, LPCWSTR jack,
                           RoutingEntry* table) {
    using namespace controls;
    const PatchImages images = LoadPatchImages(instance, background, litJack, jack);
    HWND window = CreateRoutingWindow(u"Kel_PloomAdvanceClass", u"PatchLOOM", instance, parent, x, y,
                                      images.background, kPloomReset);
    if (window == nullptr)
        return nullptr;
    PatchWindowData& d = FillPatchWindow(window, id, images);
    d.playbackCount = playbackCount;
    d.captureCount = captureCount;
    d.model = CPatchBay::CreateAdvanced(window, captureCount, playbackCount, 41, 52, images.lit, images.jack,
                                        table);
    d.muteSwitches[0] = createToggle(instance, window, kPloomMuteMme, 89, 37, u"PL_BTN_F", u"PL_BTN_N");
    d.muteSwitches[2] = createToggle(instance, window, kPloomMuteAsio, 176, 37, u"PL_BTN_F", u"PL_BTN_N");
    // The WDM row shows no jacks here: its switch shares the ASIO one's place, hidden.
    d.muteSwitches[1] = createToggle(instance, window, kPloomMuteWdm, 176, 37, u"PL_BTN_F", u"PL_BTN_N");
    // Hidden but still created, because the paint code writes a check state to all three switches.
    ShowWindow(d.muteSwitches[1], SW_HIDE);
    return window;
}

HWND createOutputRouting(HINSTANCE instance, HWND parent, UINT_PTR id, int x, int y, int linkX, int linkY,
                         LONG rows, LPCWSTR linkedBackground, LPCWSTR unlinkedBackground,
                         LPCWSTR furtherImage1, LPCWSTR furtherImage2, LONG* order) {
    using namespace controls;
    // The window serves up to eight rows, in pairs.
    if (order == nullptr || rows < 2 || rows > kRoutingMaxRows || rows % 2 != 0)
        return nullptr;
    HBITMAP linked = loadBitmapCached(instance, linkedBackground);
    HBITMAP unlinked = loadBitmapCached(instance, unlinkedBackground);
    loadBitmapCached(instance, furtherImage1);
    loadBitmapCached(instance, furtherImage2);
    HWND window = CreateRoutingWindow(u"Kel_OutputRoutingClass", u"PatchLOOM Routing", instance, parent, x, y,
                                      linked, kRoutingReset);
    if (window == nullptr)
        return nullptr;
    OutputRoutingData& d = *BlockOf<OutputRoutingData>(window);
    d.windowId = id;
    d.rowCount = rows;
    // Must agree with linked = 0 below: SetLinked only swaps the two pictures and does not look at
    // which is which.
    d.shownBackground = unlinked;
    d.otherBackground = linked;
    d.linked = 0;
    // The pointer is kept, not the values, so each later move writes straight into the owner's
    // array.
    d.order = order;
    d.linkSwitch = createToggle(instance, window, kRoutingLink, linkX, linkY, u"OUTPUT_ROUTING_LINK_OFF",
                                u"OUTPUT_ROUTING_LINK_ON");
    for (LONG i = 0; i < rows; ++i) {
        // Rows are 23 pixels apart: row 0 starts at 34 and row 3 at 103.
        const int top = 34 + 23 * i;
        d.upButtons[i] = createToggle(instance, window, kRoutingUp + i, 92, top, u"OUTPUT_ROUTING_UP",
                                      u"OUTPUT_ROUTING_UP");
        // An output number outside the rows is the row's own.
        if (order[i] < 0 || order[i] >= rows)
            order[i] = i;
        d.numberLabels[i] = createSmallText(instance, window, kRoutingLabel + i, 70, top, 20, 23, kNumberText,
                                            kNumberBack, u"");
        // Needs the label's handle stored first, since Relabel sends the text to numberLabels[i].
        Relabel(d, i);
        d.downButtons[i] = createToggle(instance, window, kRoutingDown + i, 48, top, u"OUTPUT_ROUTING_DOWN",
                                        u"OUTPUT_ROUTING_DOWN");
    }
    return window;
}

// The two patchbay procedures differ only in the last argument, which picks the basic or the
// advanced behaviour.
LRESULT CALLBACK patchBayProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    using namespace controls;
    return ControlProcedure<PatchWindowData>(window, message, wParam, lParam, DLGC_WANTALLKEYS,
                                             [window](PatchWindowData& d, UINT m, WPARAM w, LPARAM l) {
                                                 return PatchBayMessage(window, d, m, w, l, false);
                                             });
}

LRESULT CALLBACK patchBayAdvanceProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    using namespace controls;
    return ControlProcedure<PatchWindowData>(window, message, wParam, lParam, DLGC_WANTALLKEYS,
                                             [window](PatchWindowData& d, UINT m, WPARAM w, LPARAM l) {
                                                 return PatchBayMessage(window, d, m, w, l, true);
                                             });
}

LRESULT CALLBACK outputRoutingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    using namespace controls;
    return ControlProcedure<OutputRoutingData>(window, message, wParam, lParam, DLGC_WANTALLKEYS,
                                               [window](OutputRoutingData& d, UINT m, WPARAM w, LPARAM l) {
                                                   return OutputRoutingMessage(window, d, m, w, l);
                                               });
}
