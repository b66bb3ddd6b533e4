// Modal dialogs and the static control: the two classes are registered in a process the first time it
// opens a dialog (global classes of the process; its exit unregisters them). A dialog's modal state
// (ended, result) lives in a table by window, guarded by one lock.
#include "platform/win32/dialogs.h"
#include "platform/kernel/internal/machine_hooks.h"
#include "platform/win32/gdi_blit.h"
#include "platform/win32/gdi_dc.h"
#include "platform/win32/gdi_objects.h"
#include "platform/win32/gdi_text.h"
#include "platform/win32/input.h"
#include "platform/win32/internal/dialogs.h"
#include "platform/win32/internal/resources.h"
#include "platform/win32/last_error.h"
#include "platform/win32/message_box.h"
#include "platform/win32/message_queue.h"
#include "platform/win32/resources.h"
#include "platform/win32/threads.h"
#include "platform/win32/window.h"
#include "platform/win32/window_classes.h"
#include "platform/win32/window_layout.h"
#include "platform/win32/window_messages.h"
#include "platform/win32/window_paint.h"

#include <algorithm>
#include <mutex>

namespace {

// DialogBoxParamW finds the template, builds the window and its controls hidden, records the
// dialog in g_modal and then serves the calling thread's messages until that record is marked
// ended. EndDialog only marks the record, hides the window and wakes the loop; the loop's own
// thread destroys the window. The record has to exist before WM_INITDIALOG is sent, because
// EndDialog refuses a window without one and a procedure may end its dialog right there. g_lock
// covers table accesses alone and is released before window calls, since those can run procedures
// that call back into EndDialog.
constexpr const char16_t* kDialogClass = u"#32770";
constexpr const char16_t* kStaticClass = u"Static";
// Pixels per dialog unit: the system font's 8 x 16 cell over 4 x 8 units.
constexpr int kUnitX = 2;
constexpr int kUnitY = 2;
// Three slots of 8 bytes at offsets 0, 8 and 16, so 24 bytes in all.
constexpr int kDialogExtraBytes = DWLP_USER + 8;
constexpr int kStaticBitmap = 0; // the static control's extra bytes: its bitmap

// One call of DialogBoxParamW in progress, which adds the record and removes it again. The result
// counts only once ended is set, and both may be written by another thread than the one running
// the loop.
struct Modal {
    HWND dialog;
    HWND owner;
    DWORD threadId;
    bool ended = false;
    INT_PTR result = 0;
};

std::mutex g_lock;          // guards g_modal
std::vector<Modal> g_modal; // the running modal dialogs, oldest first

// Serves as both hooks, so a machine starts with no records left by an earlier run. EndDialog
// fails for a dialog whose record was cleared.
void Reset() {
    std::lock_guard lock(g_lock);
    g_modal.clear();
}

struct RegisterHook {
    RegisterHook() { platform::RegisterMachineHook({"dialogs", 545, &Reset, &Reset}); }
} g_hook;

// Messages that arrive before the procedure is stored find a null slot and get the default
// processing.
LRESULT CALLBACK DialogWindowProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    auto procedure = reinterpret_cast<DLGPROC>(GetWindowLongPtrW(dialog, DWLP_DLGPROC));
    if (procedure != nullptr) {
        const INT_PTR handled = procedure(dialog, message, wParam, lParam);
        // Nonzero means handled. The message's real result is then read from DWLP_MSGRESULT,
        // except for WM_INITDIALOG, whose answer is itself the decision about the focus.
        if (handled != 0)
            return message == WM_INITDIALOG ? handled : GetWindowLongPtrW(dialog, DWLP_MSGRESULT);
    }
    // Returning here keeps DefWindowProcW from destroying the window. The procedure decides
    // whether to end the dialog; if it ignores the command, the dialog stays open.
    if (message == WM_CLOSE) {
        SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return 0;
    }
    return DefWindowProcW(dialog, message, wParam, lParam);
}

// BeginPaint and EndPaint run even when there is nothing to draw, because they validate the
// window; otherwise WM_PAINT would keep coming.
void PaintStatic(HWND control) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(control, &paint);
    RECT client;
    GetClientRect(control, &client);
    const LONG style = GetWindowLongW(control, GWL_STYLE);
    auto bitmap = reinterpret_cast<HBITMAP>(GetWindowLongPtrW(control, kStaticBitmap));
    // The type is a number in the low five bits, not a flag, so it is masked and compared: 0x20E,
    // a centred bitmap, gives 0x0E.
    if ((style & SS_TYPEMASK) == SS_BITMAP) {
        BITMAP size{};
        if (bitmap != nullptr && GetObjectW(bitmap, sizeof size, &size) != 0) {
            const bool centre = (style & SS_CENTERIMAGE) != 0;
            // A 60 pixel bitmap in a 100 pixel client area starts at 20; one of 140 starts at -20
            // and is cut equally on both sides.
            const int x = centre ? (client.right - size.bmWidth) / 2 : 0;
            const int y = centre ? (client.bottom - size.bmHeight) / 2 : 0;
            HDC source = CreateCompatibleDC(dc);
            HGDIOBJ old = SelectObject(source, bitmap);
            BitBlt(dc, x, y, size.bmWidth, size.bmHeight, source, 0, 0, SRCCOPY);
            // The bitmap must leave the memory DC before it can be deleted, and the control goes
            // on using it for later paints.
            SelectObject(source, old);
            DeleteDC(source);
        }
    } else {
        // Holds 255 characters and the terminator; longer text is drawn cut off.
        char16_t text[256];
        const int length = GetWindowTextW(control, text, 256);
        SetBkMode(dc, TRANSPARENT);
        TextOutW(dc, 0, 0, text, length);
    }
    EndPaint(control, &paint);
}

// The control owns its bitmap: loaded on WM_CREATE, kept in the extra bytes and deleted on
// WM_DESTROY.
LRESULT CALLBACK StaticWindowProc(HWND control, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE: {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        // For a bitmap control the window text is a resource name, looked up in the instance that
        // created the window. If loading fails the slot stays null and the control paints only its
        // background.
        if ((create->style & SS_TYPEMASK) == SS_BITMAP && create->lpszName != nullptr)
            SetWindowLongPtrW(control, kStaticBitmap,
                              reinterpret_cast<LONG_PTR>(LoadBitmapW(create->hInstance, create->lpszName)));
        return 0;
    }
    case WM_PAINT:
        PaintStatic(control);
        return 0;
    case WM_DESTROY:
        if (auto bitmap = reinterpret_cast<HBITMAP>(GetWindowLongPtrW(control, kStaticBitmap)))
            DeleteObject(bitmap);
        return 0;
    default:
        return DefWindowProcW(control, message, wParam, lParam);
    }
}

// Registers the two classes in the calling process unless it has them.
void RegisterClasses() {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.style = CS_GLOBALCLASS;
    c.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    WNDCLASSEXW existing{};
    if (!GetClassInfoExW(nullptr, kDialogClass, &existing)) {
        c.lpfnWndProc = &DialogWindowProc;
        c.cbWndExtra = kDialogExtraBytes;
        // A class names a system colour brush by its index plus one, so that zero can mean no
        // brush.
        c.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<std::intptr_t>(COLOR_BTNFACE + 1));
        c.lpszClassName = kDialogClass;
        RegisterClassExW(&c);
    }
    // The structure is used again: size, style and cursor carry over, and the fields that differ
    // are all set anew.
    if (!GetClassInfoExW(nullptr, kStaticClass, &existing)) {
        c.lpfnWndProc = &StaticWindowProc;
        c.cbWndExtra = 8;
        c.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<std::intptr_t>(COLOR_BTNFACE + 1));
        c.lpszClassName = kStaticClass;
        RegisterClassExW(&c);
    }
}

// The dialog's window with its controls, sized and placed; null with the last error.
HWND MakeDialog(HINSTANCE instance, const platform::win32::res::DialogTemplate& t, HWND owner) {
    // Kept hidden until the controls exist and WM_INITDIALOG has been handled; the loop in
    // DialogBoxParamW shows it.
    const DWORD style = t.style & ~WS_VISIBLE;
    HWND dialog = CreateWindowExW(0, kDialogClass, t.caption, style, 0, 0, t.cx * kUnitX, t.cy * kUnitY,
                                  owner, nullptr, instance, nullptr);
    if (dialog == nullptr)
        return nullptr;
    // The template's size is the client area's: grow the window by its frame, then centre it.
    RECT window, client;
    GetWindowRect(dialog, &window);
    GetClientRect(dialog, &client);
    // The frame is the window's width less the client's. A template 100 units wide asks for 200
    // pixels; if the window made at 200 has a client area of 194, the frame is 6 and the new width
    // 206.
    const int width = t.cx * kUnitX + (window.right - window.left) - client.right;
    const int height = t.cy * kUnitY + (window.bottom - window.top) - client.bottom;
    RECT around{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    if (owner != nullptr)
        GetWindowRect(owner, &around);
    // With an owner from 100 to 500 and a width of 200, x is 100 + (400 - 200) / 2 = 200. A dialog
    // wider than its owner sticks out on both sides.
    const int x = around.left + (around.right - around.left - width) / 2;
    const int y = around.top + (around.bottom - around.top - height) / 2;
    SetWindowPos(dialog, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    for (std::uint32_t n = 0; n < t.controlCount; ++n) {
        const platform::win32::res::DialogControl& c = t.controls[n];
        // Class names are found without regard to case: a template's "STATIC" is kStaticClass.
        HWND made =
            CreateWindowExW(0, c.windowClass, c.text, c.style | WS_CHILD, c.x * kUnitX, c.y * kUnitY,
                            c.cx * kUnitX, c.cy * kUnitY, dialog,
                            reinterpret_cast<HMENU>(static_cast<std::intptr_t>(c.id)), instance, nullptr);
        if (made == nullptr) {
            // Saved first because DestroyWindow may change the last error. Destroying the dialog
            // also destroys the controls made so far.
            const DWORD error = GetLastError();
            DestroyWindow(dialog);
            SetLastError(error);
            return nullptr;
        }
    }
    return dialog;
}

// The caller holds g_lock and uses the pointer only while holding it, as adding or erasing a
// record can move the others.
Modal* Find(HWND dialog) {
    auto it =
        std::find_if(g_modal.begin(), g_modal.end(), [dialog](const Modal& m) { return m.dialog == dialog; });
    return it != g_modal.end() ? &*it : nullptr;
}

} // namespace

INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR name, HWND owner, DLGPROC procedure, LPARAM parameter) {
    if (procedure == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (owner != nullptr && !IsWindow(owner)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    const platform::win32::res::Entry* entry =
        platform::win32::FindResourceEntry(instance, platform::win32::res::Type::Dialog, name);
    if (entry == nullptr) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return -1;
    }
    // Must come before MakeDialog, which creates windows by these class names.
    RegisterClasses();
    HWND dialog = MakeDialog(instance, *platform::win32::DialogOf(*entry), owner);
    if (dialog == nullptr)
        return -1;
    {
        std::lock_guard lock(g_lock);
        g_modal.push_back({dialog, owner, GetCurrentThreadId()});
    }
    // Set only now, so the messages of creation and sizing do not reach a procedure that expects
    // WM_INITDIALOG first.
    SetWindowLongPtrW(dialog, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(procedure));
    // An owner that was already disabled, perhaps by another dialog, is left disabled at the end.
    const bool ownerWasEnabled = owner != nullptr && IsWindowEnabled(owner);
    if (ownerWasEnabled)
        EnableWindow(owner, FALSE);
    HWND first = FindWindowExW(dialog, nullptr, nullptr, nullptr);
    // Nonzero asks for the focus to go to the first control; zero means the procedure has dealt
    // with the focus itself.
    if (SendMessageW(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), parameter) != 0 &&
        first != nullptr)
        SetFocus(first);

    // Stays -1 when the window is destroyed without EndDialog or GetMessageW fails.
    INT_PTR result = -1;
    bool showed = false;
    while (true) {
        {
            // Checked before showing or waiting, so a dialog ended during WM_INITDIALOG is never
            // shown by this loop. The lock is released before GetMessageW blocks, or EndDialog
            // could not get in.
            std::lock_guard lock(g_lock);
            const Modal* m = Find(dialog);
            if (m != nullptr && m->ended) {
                result = m->result;
                break;
            }
        }
        // A window destroyed directly leaves its record unmarked, and the loop would wait on
        // without this test.
        if (!IsWindow(dialog))
            break;
        if (!showed) {
            ShowWindow(dialog, SW_SHOW);
            showed = true;
        }
        MSG m;
        // No window filter, so the thread's other windows keep working while the dialog is open.
        const BOOL got = GetMessageW(&m, nullptr, 0, 0);
        if (got == 0) {
            // Posting it again with the same exit code lets nested dialog loops end one after the
            // other, down to the program's own.
            PostQuitMessage(static_cast<int>(m.wParam));
            result = 0;
            break;
        }
        if (got < 0)
            break;
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    {
        std::lock_guard lock(g_lock);
        g_modal.erase(std::remove_if(g_modal.begin(), g_modal.end(),
                                     [dialog](const Modal& m) { return m.dialog == dialog; }),
                      g_modal.end());
    }
    // The owner is enabled before the dialog is destroyed, so that it can take the activation. It
    // may itself be gone by now.
    if (ownerWasEnabled && IsWindow(owner))
        EnableWindow(owner, TRUE);
    if (IsWindow(dialog))
        DestroyWindow(dialog);
    return result;
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
    {
        std::lock_guard lock(g_lock);
        Modal* m = Find(dialog);
        // The first result stands: a second call for the same dialog fails.
        if (m == nullptr || m->ended) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Both fields change under one lock, so the loop cannot see ended with an old result.
        m->ended = true;
        m->result = result;
    }
    // Outside the lock because hiding sends messages to the procedure; if that called EndDialog
    // again, the non-recursive mutex would deadlock.
    ShowWindow(dialog, SW_HIDE);
    PostMessageW(dialog, WM_NULL, 0, 0); // wakes the dialog's loop
    return TRUE;
}

// Searches direct children only, each step continuing after the previous child. With duplicate ids
// the first one found wins.
HWND GetDlgItem(HWND dialog, int id) {
    for (HWND child = FindWindowExW(dialog, nullptr, nullptr, nullptr); child != nullptr;
         child = FindWindowExW(dialog, child, nullptr, nullptr))
        if (GetDlgCtrlID(child) == id)
            return child;
    return nullptr;
}

namespace platform::win32::dialogs {

// Returns a copy, so the caller needs no lock, but a dialog in it may have ended since.
std::vector<Running> All() {
    std::lock_guard lock(g_lock);
    std::vector<Running> out;
    for (const Modal& m : g_modal)
        out.push_back({m.dialog, m.owner, m.threadId});
    return out;
}

} // namespace platform::win32::dialogs
