// The About dialog (dialog template 119: the "ABOUT_BMP" picture) with two link buttons over it: one
// that closes it and one, "ORVANTIS", that opens the maker's product page. Nothing in the panel offers
// it yet. Window thread.
#pragma once

#include "platform/win32/windows.h"

// The maker's product page the "ORVANTIS" button opens.
inline constexpr char kMakerProductPage[] = "https://www.orvantis.example/veska-2";
inline constexpr int IDC_ABOUT_MAKER_LINK = 0x803E;

// Dialog procedure: WM_INITDIALOG makes the buttons (kept with the dialog, deleted at WM_DESTROY); OK
// and Cancel end the dialog with their id; a click on the maker's button opens the product page.
INT_PTR CALLBACK aboutDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
