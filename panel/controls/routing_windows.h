// The routing windows: three popup windows that edit, in place, a table their owner hands to the
// creator and tell the owner about every change by posting WM_COMMAND (wParam the low 16 bits of the
// window's identifier, lParam the window); the owner reads the table it gave. None talks to the device.
// Each starts hidden (the owner shows it); closing it from its system menu or title bar only hides it;
// the owner destroys it. The tables belong to the owner and must outlive the windows.
//
//  Kel_PloomClass          "PatchLOOM(R)-3.0": a patchbay in the basic layout (N channels per group,
//                          a table of 4 x N routing entries) with mute switches for the rows MME, WDM
//                          and ASIO (each flips the `exclusive` flag of its row's first entry).
//  Kel_PloomAdvanceClass   "PatchLOOM": a patchbay in the advanced layout (at most 2 capture and 2
//                          playback channels over the 8-entry DeviceConfig routing table) with mute
//                          switches for MME and ASIO and a "Reset" menu that clears every cable.
//  Kel_OutputRoutingClass  "PatchLOOM Routing": the output channel order, one numbered row per output
//                          (N rows, N in 2, 4, 6, 8; order[i] counted from 0, shown + 1) with a down and
//                          an up button, a link switch that moves pairs of rows together, and a "Reset"
//                          menu that restores the order 0 .. N - 1.
//
// Each window's size is its background bitmap's plus its frame, title bar and menu bar, so that the
// client area holds the picture (and 15 pixels more each way under a menu). A patchbay window whose
// model cannot be made (its counts do not fit its layout) stays a picture that ignores the mouse, the
// switches and "Reset".
#pragma once

#include "common/device_config.h"
#include "platform/win32/windows.h"

// Control identifiers inside the windows (the low word of WM_COMMAND's wParam).
inline constexpr WORD kPloomMuteMme = 6272, kPloomMuteWdm = 6273, kPloomMuteAsio = 6274;
inline constexpr WORD kPloomReset = 6528;
inline constexpr WORD kRoutingUp = 6288;    // + row
inline constexpr WORD kRoutingDown = 6400;  // + row
inline constexpr WORD kRoutingLabel = 6416; // + row
inline constexpr WORD kRoutingLink = 6448;
inline constexpr WORD kRoutingReset = 6529;
inline constexpr LONG kRoutingMaxRows = 8;

// Placed at a third of the parent's window rectangle; the model at (28, 53).
HWND createPatchBay(HINSTANCE instance, HWND parent, UINT_PTR id, LONG channels, LPCWSTR background,
                    LPCWSTR litJack, LPCWSTR jack, RoutingEntry* table);
// At (x, y) of the screen; the model at (41, 52).
HWND createPatchBayAdvance(HINSTANCE instance, HWND parent, UINT_PTR id, int x, int y, LONG captureCount,
                           LONG playbackCount, LPCWSTR background, LPCWSTR litJack, LPCWSTR jack,
                           RoutingEntry* table);
// At (x, y) of the screen, sized by the linked background, the link switch at (linkX, linkY). Order
// values outside 0 .. N - 1 become their row's index. Null for a row count outside 2, 4, 6, 8 or no
// table. The two further images are loaded and not used.
HWND createOutputRouting(HINSTANCE instance, HWND parent, UINT_PTR id, int x, int y, int linkX, int linkY,
                         LONG rows, LPCWSTR linkedBackground, LPCWSTR unlinkedBackground,
                         LPCWSTR furtherImage1, LPCWSTR furtherImage2, LONG* order);

LRESULT CALLBACK patchBayProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK patchBayAdvanceProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK outputRoutingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
