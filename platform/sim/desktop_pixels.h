// What the simulated desktop shows, for the rig and tests: pictures of a window (with its children) or
// of the whole screen, composed from the windows' retained framebuffers, as pixels or PNG files.
// Children show over their parent (bottom of the z-order first), clipped to the parent's client area;
// a part of a window that has not drawn yet shows its class background. Pictures are copies: later
// drawing does not change them.
#pragma once

#include "platform/sim/gdi.h"
#include "platform/win32/window_types.h"

#include <optional>
#include <string>

namespace sim::desktop {

// The client area as it shows, in client coordinates; nullopt for no window.
std::optional<sim::gdi::Image> clientImage(HWND window);
// The whole window rectangle: frame, title bar, client area and children; nullopt for no window.
std::optional<sim::gdi::Image> windowImage(HWND window);
// The screen: the desktop's colour and every shown top-level window.
sim::gdi::Image screenImage();

// windowImage / screenImage as PNG files; false (and *error) for no window or a file not written.
bool writeWindowPng(HWND window, const std::string& path, std::string* error = nullptr);
bool writeScreenPng(const std::string& path, std::string* error = nullptr);

} // namespace sim::desktop
