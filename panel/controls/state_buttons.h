// The image state buttons: each shows one bitmap per state, copied from its top-left corner over the
// whole control, and takes its state only from BM_SETCHECK (which repaints); BM_GETCHECK answers it.
//  Kel_State3Class  three states: 1 shows the first image, 2 the second, 0 the third. A press posts
//                   WM_COMMAND (identifier low, code 0 high, the button in lParam) at once and leaves the
//                   state alone; the release only lets go of the mouse.
//  Kel_State4Class  four states, state n showing image n; it ignores the mouse.
// A state above the highest (or negative, taken as unsigned) becomes the highest.
#pragma once

#include "platform/win32/windows.h"

// Creates a shown button in state 0 at (x, y) of parent, of the first image's size; the images are
// bitmap names of instance.
HWND createState3(HINSTANCE instance, HWND parent, int id, int x, int y, LPCWSTR firstImage,
                  LPCWSTR secondImage, LPCWSTR thirdImage);
// Creates a shown indicator in initialState (limited to 3) at (x, y) of parent, of the first image's
// size.
HWND createState4(HINSTANCE instance, HWND parent, int id, int x, int y, LPCWSTR image0, LPCWSTR image1,
                  LPCWSTR image2, LPCWSTR image3, LONG initialState);

LRESULT CALLBACK state3Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK state4Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
