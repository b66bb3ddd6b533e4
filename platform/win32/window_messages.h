// Window message numbers and the parameter values that travel with them. Numbers below WM_USER are the
// system's; WM_USER .. 0x7FFF are a window class's own, WM_APP .. 0xBFFF a program's own, and
// 0xC000 .. 0xFFFF are handed out by RegisterWindowMessageW. Parameter layouts (documented beside each
// group) are those the layer produces and its default processing reads.
#pragma once

#include "platform/win32/window_types.h"

// ---- window life ------------------------------------------------------------------------------------
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;    // lParam: CREATESTRUCTW*; answer -1 refuses the window
inline constexpr UINT WM_DESTROY = 0x0002;   // children still exist
inline constexpr UINT WM_MOVE = 0x0003;      // lParam: client origin in the parent's client (x low, y high)
inline constexpr UINT WM_SIZE = 0x0005;      // wParam SIZE_RESTORED; lParam: client width low, height high
inline constexpr UINT WM_ACTIVATE = 0x0006;  // wParam low word: WA_; lParam: the other window
inline constexpr UINT WM_SETFOCUS = 0x0007;  // wParam: the window that lost the focus (or null)
inline constexpr UINT WM_KILLFOCUS = 0x0008; // wParam: the window that gets the focus (or null)
inline constexpr UINT WM_ENABLE = 0x000A;    // wParam: TRUE enabled
inline constexpr UINT WM_SETTEXT = 0x000C;   // lParam: const WCHAR*; answers TRUE
inline constexpr UINT WM_GETTEXT = 0x000D;   // wParam: buffer units; lParam: WCHAR*; answers the length
inline constexpr UINT WM_GETTEXTLENGTH = 0x000E;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUERYENDSESSION = 0x0011;
inline constexpr UINT WM_QUIT = 0x0012;       // wParam: the exit code
inline constexpr UINT WM_ERASEBKGND = 0x0014; // wParam: HDC; answer non-zero when erased
inline constexpr UINT WM_ENDSESSION = 0x0016;
inline constexpr UINT WM_SHOWWINDOW = 0x0018; // wParam: TRUE shown
inline constexpr UINT WM_SETCURSOR =
    0x0020; // wParam: window under the cursor; lParam: HT code low, message high
inline constexpr UINT WM_SETFONT = 0x0030;
inline constexpr UINT WM_NCCREATE = 0x0081;  // lParam: CREATESTRUCTW*; answer FALSE refuses the window
inline constexpr UINT WM_NCDESTROY = 0x0082; // the last message a window receives
inline constexpr UINT WM_GETDLGCODE = 0x0087;

// ---- keyboard ---------------------------------------------------------------------------------------
// wParam: the virtual key (WM_CHAR: the character); lParam: repeat count in bits 0-15, bit 29 Alt held,
// bit 30 the key was down before, bit 31 the key is being released.
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_CHAR = 0x0102;
inline constexpr UINT WM_SYSKEYDOWN = 0x0104;
inline constexpr UINT WM_SYSKEYUP = 0x0105;
inline constexpr UINT WM_SYSCHAR = 0x0106;

// ---- commands, timers and scrolling -----------------------------------------------------------------
inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_COMMAND = 0x0111;    // wParam: id low, code high; lParam: the control
inline constexpr UINT WM_SYSCOMMAND = 0x0112; // wParam: SC_ (low four bits are the system's)
inline constexpr UINT WM_TIMER = 0x0113;      // wParam: timer id; lParam: TIMERPROC or 0
inline constexpr UINT WM_HSCROLL = 0x0114;
inline constexpr UINT WM_VSCROLL = 0x0115;

// ---- mouse ------------------------------------------------------------------------------------------
// wParam: MK_ flags; lParam: client x (signed low word) and y (signed high word). WM_MOUSEWHEEL: wParam
// MK_ flags low, signed delta high (WHEEL_DELTA a notch); lParam: the cursor in screen coordinates.
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
inline constexpr UINT WM_RBUTTONDOWN = 0x0204;
inline constexpr UINT WM_RBUTTONUP = 0x0205;
inline constexpr UINT WM_RBUTTONDBLCLK = 0x0206;
inline constexpr UINT WM_MBUTTONDOWN = 0x0207;
inline constexpr UINT WM_MBUTTONUP = 0x0208;
inline constexpr UINT WM_MBUTTONDBLCLK = 0x0209;
inline constexpr UINT WM_MOUSEWHEEL = 0x020A;
inline constexpr UINT WM_CAPTURECHANGED = 0x0215; // lParam: the window that gains the capture

// ---- system notifications (delivered by later areas) ------------------------------------------------
inline constexpr UINT WM_POWERBROADCAST = 0x0218;
inline constexpr UINT WM_DEVICECHANGE = 0x0219;

// ---- ranges -----------------------------------------------------------------------------------------
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;
inline constexpr UINT kFirstRegisteredMessage = 0xC000; // RegisterWindowMessageW answers from here

// ---- parameter values -------------------------------------------------------------------------------
inline constexpr WORD WA_INACTIVE = 0;
inline constexpr WORD WA_ACTIVE = 1;
inline constexpr WORD WA_CLICKACTIVE = 2;
inline constexpr WPARAM SIZE_RESTORED = 0;
inline constexpr WPARAM SC_CLOSE = 0xF060;
inline constexpr WORD HTNOWHERE = 0;
inline constexpr WORD HTCLIENT = 1;

// ---- messages of the standard control kinds, as the panel's own controls answer them ----------------
inline constexpr UINT SBM_SETPOS = 0x00E0;
inline constexpr UINT SBM_GETPOS = 0x00E1;
inline constexpr UINT BM_GETCHECK = 0x00F0;
inline constexpr UINT BM_SETCHECK = 0x00F1;
inline constexpr WPARAM BST_UNCHECKED = 0;
inline constexpr WPARAM BST_CHECKED = 1;
inline constexpr WORD BN_CLICKED = 0;
inline constexpr WORD BN_SETFOCUS = 6;
inline constexpr WORD BN_KILLFOCUS = 7;
inline constexpr WORD SB_THUMBPOSITION = 4;
inline constexpr WORD SB_THUMBTRACK = 5;
inline constexpr LRESULT DLGC_WANTALLKEYS = 4;
