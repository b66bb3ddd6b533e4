// Types every part of the windowing layer shares: message parameters and results, the menu handle, the
// queued message record and the window procedure, with the word-packing helpers messages use. Points,
// rectangles, colours and the handles of icons, cursors, brushes and device contexts are GDI's
// (gdi_types.h), resource names resources.h's.
//
// Widths as programs for the platform expect them in a 64-bit build: WPARAM, LPARAM, LRESULT and
// UINT_PTR are 64-bit; coordinates are 32-bit signed.
#pragma once

#include "platform/win32/gdi_types.h"
#include "platform/win32/win_types.h"

#include <cstdint>

using WPARAM = std::uint64_t;
using LPARAM = std::int64_t;
using LRESULT = std::int64_t;
using UINT_PTR = std::uint64_t;
using ATOM = WORD;

#ifndef CALLBACK
#define CALLBACK
#endif

struct HMENU_TAG;
using HMENU = HMENU_TAG*;

// A message as the queue hands it out: time is the machine clock in ms when it was queued, pt the
// cursor's screen position then.
struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// ---- packing ----------------------------------------------------------------------------------------
constexpr WORD LOWORD(std::uint64_t value) {
    return static_cast<WORD>(value & 0xFFFF);
}
constexpr WORD HIWORD(std::uint64_t value) {
    return static_cast<WORD>((value >> 16) & 0xFFFF);
}
constexpr LPARAM MAKELPARAM(std::uint32_t low, std::uint32_t high) {
    return static_cast<LPARAM>(static_cast<DWORD>((low & 0xFFFF) | ((high & 0xFFFF) << 16)));
}
constexpr WPARAM MAKEWPARAM(std::uint32_t low, std::uint32_t high) {
    return static_cast<WPARAM>(static_cast<DWORD>((low & 0xFFFF) | ((high & 0xFFFF) << 16)));
}
constexpr LRESULT MAKELRESULT(std::uint32_t low, std::uint32_t high) {
    return static_cast<LRESULT>(MAKELPARAM(low, high));
}
// Mouse positions travel as signed 16-bit words (client coordinates may be negative under capture).
constexpr int GET_X_LPARAM(LPARAM value) {
    return static_cast<std::int16_t>(LOWORD(static_cast<std::uint64_t>(value)));
}
constexpr int GET_Y_LPARAM(LPARAM value) {
    return static_cast<std::int16_t>(HIWORD(static_cast<std::uint64_t>(value)));
}

// A class atom in a class-name argument (a name pointer whose value is below 0x10000).
inline LPCWSTR MAKEINTATOM(ATOM atom) {
    return reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(atom));
}
