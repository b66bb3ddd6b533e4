/*
 * Gives the About dialog its two link buttons and handles their clicks. WM_INITDIALOG allocates
 * one AboutButtons object and parks the raw pointer in the window, so the procedure needs no
 * globals. Clicks then arrive as WM_COMMAND and are told apart by control id, and WM_DESTROY takes
 * the pointer back and frees both buttons.
 */
#include "panel/app/about_dialog.h"

#include "panel/controls/wrapper_buttons.h"

#include <memory>

namespace {

// The dialog's two buttons, kept in its DWLP_USER bytes from WM_INITDIALOG to WM_DESTROY.
struct AboutButtons {
    std::unique_ptr<CCtrlLinkBtn> close;
    std::unique_ptr<CCtrlLinkBtn> maker;
};

struct LinkButton {
    int id, x, y, width, height, sourceX, sourceY;
    const WCHAR* text;
};
constexpr LinkButton kCloseButton{IDOK, 122, 186, 70, 20, 108, 170, u"          "};
constexpr LinkButton kMakerButton{IDC_ABOUT_MAKER_LINK, 200, 180, 164, 24, 73, 140, u"ORVANTIS"};

// The button, or null when it could not be made.
std::unique_ptr<CCtrlLinkBtn> MakeButton(HWND dialog, const LinkButton& b) {
    auto button = std::make_unique<CCtrlLinkBtn>();
    HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(dialog, GWLP_HINSTANCE));
    // createCtrl reports failure with 0. The object is then dropped, and the dialog still opens
    // without that button.
    if (button->createCtrl(instance, dialog, b.id, b.x, b.y, b.width, b.height, b.sourceX, b.sourceY, b.text,
                           DT_CENTER | DT_SINGLELINE) == 0)
        button.reset();
    return button;
}

// Null until WM_INITDIALOG has stored the pointer and again after WM_DESTROY has cleared it.
AboutButtons* ButtonsOf(HWND dialog) {
    return reinterpret_cast<AboutButtons*>(GetWindowLongPtrW(dialog, DWLP_USER));
}

} // namespace

INT_PTR CALLBACK aboutDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG: {
        auto* buttons = new AboutButtons{MakeButton(dialog, kCloseButton), MakeButton(dialog, kMakerButton)};
        SetWindowLongPtrW(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(buttons));
        return TRUE;
    }
    case WM_COMMAND:
        // The dialog manager also sends IDCANCEL for the Escape key, so the dialog can be left
        // without the close button.
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, LOWORD(wParam));
            return TRUE;
        }
        if (LOWORD(wParam) == IDC_ABOUT_MAKER_LINK && HIWORD(wParam) == BN_CLICKED)
            ShellExecuteA(nullptr, "open", kMakerProductPage, nullptr, nullptr, SW_SHOWDEFAULT);
        return FALSE;
    case WM_DESTROY:
        // Deleting null does nothing, so this also holds when no buttons were stored. Clearing the
        // slot afterwards keeps a later message from finding a dangling pointer.
        delete ButtonsOf(dialog);
        SetWindowLongPtrW(dialog, DWLP_USER, 0);
        return FALSE;
    default:
        return FALSE;
    }
}
