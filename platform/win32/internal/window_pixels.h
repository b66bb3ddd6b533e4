// Platform-internal: the windows' framebuffers (window_paint.cpp) and the pictures composed from them
// (window_composition.cpp) for the sim:: screenshots. Each routine takes the desktop's lock and the GDI
// lock in turn, never both at once; call it with neither held. Not for system code.
#pragma once

#include "platform/win32/internal/gdi_state.h"
#include "platform/win32/window_types.h"

#include <memory>

namespace platform::win32::pixels {

// The longest side of a window's framebuffer (pixels); a larger client area is cut to it.
inline constexpr int kMaxFramebufferSide = 4096;

// The window's framebuffer, made, or brought to the window's client size, on the way. Null for no
// window.
std::shared_ptr<gdi::Surface> FramebufferOf(HWND window);

// Pictures as a person would see them (copies; null for no window). A part of a window that has not
// drawn yet shows its class background (white without one).
// The client area with the shown children over it, each clipped to its parent's client area.
std::shared_ptr<gdi::Surface> ComposeClient(HWND window);
// The whole window rectangle: the frame and title bar, then ComposeClient's picture in it.
std::shared_ptr<gdi::Surface> ComposeWindow(HWND window);
// The screen: the desktop's colour, and every shown top-level window over it, bottom to top.
std::shared_ptr<gdi::Surface> ComposeScreen();

} // namespace platform::win32::pixels
