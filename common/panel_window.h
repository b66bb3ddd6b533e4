// The control panel's main window as other programs reach it: the class a running panel's window has,
// the message that makes it show itself (the one a second start of the panel posts) with its
// parameters, and the panel's program file. The panel's window class name is the text of its string
// table entry 2.
#pragma once

#include <cstdint>

inline constexpr char PANEL_WINDOW_CLASS_A[] = "VESKA-2 Class";
inline constexpr char16_t PANEL_WINDOW_CLASS_W[] = u"VESKA-2 Class";
// WM_USER + 5: the panel shows and activates its main window; both parameters are ignored.
inline constexpr std::uint32_t WM_PANEL_SHOW = 0x405;
inline constexpr std::uint64_t PANEL_SHOW_WPARAM = 0;
inline constexpr std::int64_t PANEL_SHOW_LPARAM = 0x203;
inline constexpr char PANEL_PROGRAM_FILE[] = "audiopanel.exe";
