// The numbers the panel's main window speaks: its private messages, its timers, the identifiers of its
// menu commands (menu resource 119 in resources/audiopanel.res) and of the strip controls, and the
// resource numbers it loads.
#pragma once

#include "common/panel_window.h" // WM_PANEL_SHOW
#include "platform/win32/windows.h"

// ---- private messages --------------------------------------------------------------------------------
inline constexpr UINT WM_PANEL_TRAY = WM_USER; // tray icon callback; lParam's low word: the mouse message
inline constexpr UINT kTrayIconId = 0x507;     // the tray icon's id beside the main window
inline constexpr UINT WM_PANEL_VOLUME_CHANGED = 0x3D1; // from the endpoint link; no action
static_assert(WM_PANEL_SHOW == WM_USER + 5);

// ---- timers of the main window --------------------------------------------------------------------
inline constexpr UINT_PTR IDT_STATUS_POLL = 0x7000;
inline constexpr UINT kStatusPollMs = 33;
inline constexpr UINT_PTR IDT_MENU_REFRESH = 0x8000;
inline constexpr UINT kMenuRefreshMs = 10;
inline constexpr UINT_PTR IDT_CONNECT_TICK = 0x9000;
inline constexpr UINT kConnectTickMs = 3000;

// ---- resources -------------------------------------------------------------------------------------
inline constexpr WORD IDS_DEFAULT_TITLE = 1; // "ORVANTIS VESKA-2 v1.0"
inline constexpr WORD IDS_CLASS_NAME = 2;    // "VESKA-2 Class"
inline constexpr WORD IDS_SETTINGS_KEY = 6;  // "Software\ORVANTIS\VESKA-2"
inline constexpr WORD IDI_PANEL = 129;       // class, small and tray icon
inline constexpr WORD IDR_MAIN_MENU = 119;
inline constexpr WORD IDR_ACCELERATORS = 116; // not among the resources: nothing is translated
inline constexpr WCHAR kBackgroundBitmap[] = u"IDB_BAK_REV_A";

// ---- menu commands ---------------------------------------------------------------------------------
inline constexpr WORD ID_FILE_CLOSEWINDOW = 0;
inline constexpr WORD ID_FILE_EXIT = 40002;
inline constexpr WORD ID_FILE_FACTORYDEFAULT = 40003;
inline constexpr WORD ID_CONFIG_ALWAYSONTOP = 40004;
inline constexpr WORD ID_CONFIG_NOTHING = 40005;
inline constexpr WORD ID_MOUSEWHEEL_STEP1 = 40008; // .. 40011: steps 1, 2, 4, 8
inline constexpr WORD ID_LATENCY_32 = 40012;       // .. 40017: 32 .. 1024 samples
inline constexpr WORD ID_BUFFERNUMBER_2 = 40020;   // .. 40023: 2 .. 5 buffers
inline constexpr WORD ID_SAMPLERATE_44100 = 40034;
inline constexpr WORD ID_SAMPLERATE_48000 = 40035;
inline constexpr WORD ID_SAMPLERATE_96000 = 40037;
inline constexpr WORD ID_FILE_WINDOWSAUDIOSETTINGS = 40039;
inline constexpr WORD ID_MIXALL = 40042; // no menu item carries it
inline constexpr WORD ID_PRESET_LOAD = 40050;
inline constexpr WORD ID_PRESET_SAVE = 40051;

// ---- strip controls (strip i = 0 or 1 is added) ---------------------------------------------------------
inline constexpr int IDC_STRIP_MUTE = 0x100;     // mute toggle, WM_COMMAND
inline constexpr int IDC_STRIP_FADER = 0x200;    // stereo fader, WM_VSCROLL
inline constexpr int IDC_STRIP_GAINTEXT = 0x300; // level text button, WM_COMMAND
inline constexpr int IDC_STRIP_PEAK = 0xE00;     // both peak meters of the strip; they send nothing
