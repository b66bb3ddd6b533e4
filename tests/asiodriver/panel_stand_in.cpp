// A stand-in for the control panel, run in a process of its own as the panel would be: a hidden
// top-level window of the panel's class that writes each show message it receives to the debug output
// ("panel show <wParam> <lParam in hexadecimal>"), and ends when its window is closed.
#include "common/panel_window.h"
#include "platform/win32/windows.h"

#include <cstdio>

namespace {

LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PANEL_SHOW: {
        char line[64];
        std::snprintf(line, sizeof line, "panel show %llu 0x%llX\n", static_cast<unsigned long long>(wParam),
                      static_cast<unsigned long long>(lParam));
        OutputDebugStringA(line);
        return 0;
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace

int main() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &Procedure;
    windowClass.lpszClassName = PANEL_WINDOW_CLASS_W;
    if (RegisterClassExW(&windowClass) == 0)
        return 1;
    if (CreateWindowExW(0, PANEL_WINDOW_CLASS_W, u"", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                        nullptr, nullptr) == nullptr)
        return 1;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
        DispatchMessageW(&message);
    return 0;
}
