// A small GUI program for the desktop's tests, run in a process of its own. Its command line picks
// what it does:
//   ""            the main program: a captioned window "main" (class GuiTestMain, CS_DBLCLKS) at
//                 (100, 100), 320 x 240, with the children "left" (10, 10, 100 x 100), "right"
//                 (60, 60, 100 x 100, over "left") and "off" (200, 10, 50 x 50, hidden), and a hidden
//                 top-level window "hidden" (class GuiTestHidden); a 50 ms timer on "main". Ends with
//                 exit code 3 when "main" is closed.
//   "find"        finds the hidden window of a running main program and posts it WM_APP (7, 9); exit
//                 code 0, or 1 when there is none.
//   "two-threads" a second thread makes a window and waits for messages; the entry returns 5 as soon
//                 as that window exists, so the process exits under the waiting thread.
// Every event worth seeing is written to the debug output as one line ("left down 10 20", "timer 1 at
// 50", "hidden app 7 9", ...).
#include "platform/win32/windows.h"

#include <cstdio>
#include <string>

namespace {

void Say(const char* format, auto... values) {
    char line[160];
    std::snprintf(line, sizeof line, format, values...);
    OutputDebugStringA(line);
}

std::string NameOf(HWND window) {
    char16_t text[32] = {};
    GetWindowTextW(window, text, 32);
    std::string name;
    for (const char16_t* c = text; *c != 0; ++c)
        name += static_cast<char>(*c);
    return name;
}

const char* MouseName(UINT message) {
    switch (message) {
    case WM_LBUTTONDOWN:
        return "down";
    case WM_LBUTTONUP:
        return "up";
    case WM_LBUTTONDBLCLK:
        return "dblclk";
    default:
        return nullptr;
    }
}

LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (const char* mouse = MouseName(message)) {
        Say("%s %s %d %d", NameOf(window).c_str(), mouse, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
        return 0;
    }
    switch (message) {
    case WM_TIMER:
        Say("timer %d at %u", static_cast<int>(wParam), GetTickCount());
        return 0;
    case WM_APP:
        Say("%s app %d %d", NameOf(window).c_str(), static_cast<int>(wParam), static_cast<int>(lParam));
        return 0;
    case WM_DESTROY:
        if (NameOf(window) == "main")
            PostQuitMessage(3);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

void Register(LPCWSTR name, UINT style, HINSTANCE instance) {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.style = style;
    c.lpfnWndProc = &Procedure;
    c.hInstance = instance;
    c.lpszClassName = name;
    RegisterClassExW(&c);
}

int Loop() {
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return static_cast<int>(m.wParam);
}

int MainProgram(HINSTANCE instance) {
    Register(u"GuiTestMain", CS_DBLCLKS, instance);
    Register(u"GuiTestChild", 0, instance);
    Register(u"GuiTestHidden", 0, instance);
    HWND main = CreateWindowExW(0, u"GuiTestMain", u"main", WS_OVERLAPPED | WS_CAPTION | WS_VISIBLE, 100, 100,
                                320, 240, nullptr, nullptr, instance, nullptr);
    CreateWindowExW(0, u"GuiTestChild", u"left", WS_CHILD | WS_VISIBLE, 10, 10, 100, 100, main,
                    reinterpret_cast<HMENU>(1), instance, nullptr);
    CreateWindowExW(0, u"GuiTestChild", u"right", WS_CHILD | WS_VISIBLE, 60, 60, 100, 100, main,
                    reinterpret_cast<HMENU>(2), instance, nullptr);
    CreateWindowExW(0, u"GuiTestChild", u"off", WS_CHILD, 200, 10, 50, 50, main, reinterpret_cast<HMENU>(3),
                    instance, nullptr);
    CreateWindowExW(0, u"GuiTestHidden", u"hidden", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, instance,
                    nullptr);
    SetTimer(main, 1, 50, nullptr);
    return Loop();
}

int Find() {
    HWND hidden = FindWindowW(u"GuiTestHidden", nullptr);
    return hidden != nullptr && PostMessageW(hidden, WM_APP, 7, 9) ? 0 : 1;
}

HINSTANCE g_instance = nullptr;

DWORD WINAPI WindowThread(LPVOID ready) {
    CreateWindowExW(0, u"GuiTestChild", u"worker", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, g_instance,
                    nullptr);
    SetEvent(static_cast<HANDLE>(ready));
    MSG m;
    const BOOL last = GetMessageW(&m, nullptr, 0, 0);
    Say("worker loop ended with %d", last);
    return 0;
}

int TwoThreads(HINSTANCE instance) {
    g_instance = instance;
    Register(u"GuiTestChild", 0, instance);
    HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, &WindowThread, ready, 0, nullptr);
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(thread);
    CloseHandle(ready);
    return 5;
}

} // namespace

extern "C" int wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int) {
    const std::u16string mode = commandLine != nullptr ? commandLine : u"";
    if (mode == u"find")
        return Find();
    if (mode == u"two-threads")
        return TwoThreads(instance);
    return MainProgram(instance);
}
