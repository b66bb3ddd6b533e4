// Platform-internal: the seam between the windowing files of platform/win32 (windows, queues, update
// areas) and GDI (device contexts, framebuffers, BeginPaint/EndPaint, screenshots). Not for system code.
//
// The seam:
// - Geometry and order: window_tree.h. FactsOf gives a window's window and client rectangles in screen
//   coordinates, its styles, its class style and brush, whether it is visible itself and shown (with
//   every ancestor); TopLevelWindows and ChildWindows list siblings bottom to top, the order to compose
//   them in.
// - Pixels: every window has one slot that GDI fills with its framebuffer object (SetWindowPixels,
//   WindowPixels). The windowing side never looks inside; it empties the slot when the window is
//   destroyed (GDI's object goes once GDI lets go of its own references too). A change of size is not
//   announced: GDI compares the framebuffer with the client size when it next draws.
// - Update areas: kept here per window (window_update.h). The queue hands out WM_PAINT while a shown
//   window's area is not empty; BeginPaint takes the area with TakeUpdate (which validates the window)
//   and, when the erase flag was set, sends WM_ERASEBKGND with its device context itself.
// - Default processing: DefWindowProcW calls the hooks GDI installs with SetPaintHooks for WM_ERASEBKGND
//   (fill the update area with the class brush, answer non-zero when it drew) and WM_PAINT (BeginPaint,
//   EndPaint). Until GDI installs them, WM_ERASEBKGND answers whether the class has a brush and WM_PAINT
//   validates the window.
#pragma once

#include "platform/win32/window_types.h"

#include <memory>

namespace platform::win32::painting {

// False when window names no window.
bool SetWindowPixels(HWND window, std::shared_ptr<void> pixels);
std::shared_ptr<void> WindowPixels(HWND window);

// The update area (client coordinates, empty when there is nothing) and the erase flag, taken out of
// the window: afterwards it has nothing to repaint. False when window names no window.
bool TakeUpdate(HWND window, RECT* area, bool* erase);

struct PaintHooks {
    LRESULT (*eraseBackground)(HWND window, HDC dc); // may be null
    void (*paint)(HWND window);                      // may be null
};
// Installed once, from a static initialiser of GDI.
void SetPaintHooks(const PaintHooks& hooks);
PaintHooks CurrentPaintHooks();

} // namespace platform::win32::painting
