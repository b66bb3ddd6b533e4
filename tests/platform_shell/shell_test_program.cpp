// An image with the panel's resources (menu 119, dialog 119, its strings and bitmaps) for the shell's
// tests, and a program whose first argument says what it does:
//   "args ..."  writes its command line, its file and its arguments as it sees them to the debug output;
//   "about"     opens the About dialog (template 119) over a window of its own and answers the dialog's
//               result, writing what its dialog procedure received.
#include "platform/win32/windows.h"

#include <string>

namespace {

void Say(const std::u16string& text) {
    OutputDebugStringW(text.c_str());
}

INT_PTR AboutProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        Say(u"init " + std::u16string(lParam == 42 ? u"42" : u"?"));
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            Say(u"end " + std::u16string(LOWORD(wParam) == IDOK ? u"ok" : u"cancel"));
            EndDialog(dialog, LOWORD(wParam));
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

int About(HINSTANCE instance) {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = &DefWindowProcW;
    c.hInstance = instance;
    c.lpszClassName = u"AboutOwner";
    RegisterClassExW(&c);
    HWND owner = CreateWindowExW(0, u"AboutOwner", u"owner", WS_POPUP | WS_VISIBLE, 100, 100, 300, 200,
                                 nullptr, nullptr, instance, nullptr);
    const INT_PTR result = DialogBoxParamW(instance, MAKEINTRESOURCEW(119), owner, &AboutProcedure, 42);
    Say(std::u16string(u"owner ") + (IsWindowEnabled(owner) ? u"enabled" : u"disabled"));
    DestroyWindow(owner);
    return static_cast<int>(result);
}

} // namespace

extern "C" int shell_test_image_marker() {
    return 20;
}

extern "C" int wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR arguments, int) {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr)
        return -1;
    const bool about = count >= 2 && lstrcmpW(argv[1], u"about") == 0;
    if (!about) {
        Say(std::u16string(u"line ") + GetCommandLineW());
        Say(std::u16string(u"arguments ") + arguments);
        char16_t file[300];
        GetModuleFileNameW(nullptr, file, 300);
        Say(std::u16string(u"file ") + file);
        GetModuleFileNameW(instance, file, 300);
        Say(std::u16string(u"instance ") + file);
        for (int n = 0; n < count; ++n)
            Say(u"[" + std::u16string(1, static_cast<char16_t>(u'0' + n)) + u"] " + argv[n]);
    }
    const bool freed = LocalFree(argv) == nullptr;
    return !freed ? -2 : about ? About(instance) : count;
}
