/*
 * Connects a window of the shared class to the C++ object that owns it. create passes the object
 * as the creation parameter, wndBaseProc stores it in the window's user data at WM_CREATE, and
 * later messages are routed through that pointer to onPaint or windowProc. WM_DESTROY clears the
 * pointer but leaves m_hwnd set, which is why the destructor and repaint ask IsWindow first. The
 * class has to be registered before the first create.
 */
#include "panel/controls/wnd_base.h"

#include "panel/controls/control_window.h"

#include <cstdarg>
#include <cstdint>

namespace {
constexpr LPCWSTR kWndBaseClass = u"WNDBASE_CLASS";
}

ATOM registerWndBaseClass(HINSTANCE instance) {
    if (instance == nullptr)
        return 0;
    WNDCLASSW description{};
    description.style = CS_HREDRAW | CS_VREDRAW;
    description.lpfnWndProc = wndBaseProc;
    description.hInstance = instance;
    description.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // A system colour is given as its index plus one, so that index 0 differs from a null brush.
    description.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<std::intptr_t>(COLOR_MENU + 1));
    description.lpszClassName = kWndBaseClass;
    return RegisterClassW(&description);
}

// Windows refuses this while a window of the class still exists.
BOOL unregisterWndBaseClass(HINSTANCE instance) {
    return UnregisterClassW(kWndBaseClass, instance);
}

LRESULT CALLBACK wndBaseProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // CreateWindowExW has not returned yet, so m_hwnd is still null here and for the messages that
    // follow during creation. For this reason windowProc gets the handle as an argument.
    if (message == WM_CREATE) {
        const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        if (creation != nullptr && creation->lpCreateParams != nullptr)
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
        return 0;
    }
    if (message == WM_DESTROY) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        return 0;
    }
    auto* object = reinterpret_cast<CWndBase*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_PAINT) {
        PAINTSTRUCT ps;
        // An unbound window goes through BeginPaint and EndPaint too: they validate the update
        // region, without which WM_PAINT would keep coming.
        HDC dc = BeginPaint(window, &ps);
        if (object != nullptr && dc != nullptr)
            object->onPaint(dc);
        EndPaint(window, &ps);
        return 0;
    }
    return object != nullptr ? object->windowProc(window, message, wParam, lParam)
                             : DefWindowProcW(window, message, wParam, lParam);
}

CWndBase::~CWndBase() {
    if (m_hwnd == nullptr || !IsWindow(m_hwnd))
        return;
    // Unbound first: what the destruction sends must not reach the parts of the object already gone.
    SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, 0);
    DestroyWindow(m_hwnd);
}

int CWndBase::create(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height) {
    // In this member function the last argument is a CWndBase pointer, the same type wndBaseProc
    // casts back to. For a child window the menu argument carries the identifier.
    m_hwnd = CreateWindowExW(0, kWndBaseClass, nullptr, WS_CHILD | WS_VISIBLE, x, y, width, height, parent,
                             reinterpret_cast<HMENU>(static_cast<std::intptr_t>(id)), instance, this);
    if (m_hwnd == nullptr)
        return 0;
    m_parent = parent;
    return 1;
}

void CWndBase::show(int visible) {
    m_visible = visible;
    ShowWindow(m_hwnd, visible != 0 ? SW_SHOW : SW_HIDE);
}

LRESULT CWndBase::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

HBITMAP CWndBase::snapshotWindow(HWND window, int x, int y, int width, int height) {
    HDC windowDc = GetDC(window);
    if (windowDc == nullptr)
        return nullptr;
    // Made from the window's DC, not from a memory DC, whose initial bitmap is monochrome and
    // would give a monochrome copy.
    HBITMAP snapshot = CreateCompatibleBitmap(windowDc, width, height);
    if (snapshot != nullptr) {
        const controls::BitmapDc into(windowDc, snapshot);
        BitBlt(into.dc(), 0, 0, width, height, windowDc, x, y, SRCCOPY);
    }
    ReleaseDC(window, windowDc);
    return snapshot;
}

// Posted, not sent: the parent acts on it after the current message is done. The identifier is cut
// to 16 bits.
void CWndBase::notify(WORD code) const {
    PostMessageW(m_parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(m_hwnd)), code),
                 reinterpret_cast<LPARAM>(m_hwnd));
}

// Changes only the flag; the real keyboard focus stays where it is and the parent gets no notice.
void CCtrlBase::setFocusState(int flag) {
    m_focus = flag;
    repaint();
}

void CCtrlBase::setCheckState(int state) {
    m_state = state;
    repaint();
}

void CCtrlBase::repaint() const {
    // The null check matters: InvalidateRect with a null handle invalidates all windows on the
    // desktop.
    if (m_hwnd != nullptr && IsWindow(m_hwnd))
        InvalidateRect(m_hwnd, nullptr, TRUE);
}

bool CCtrlBase::commonMessage(HWND window, UINT message, WPARAM wParam, LRESULT* result) {
    *result = 0;
    switch (message) {
    case BM_GETCHECK:
        *result = m_state == 1 ? BST_CHECKED : BST_UNCHECKED;
        return true;
    case BM_SETCHECK:
        if (wParam == BST_CHECKED || wParam == BST_UNCHECKED)
            m_state = static_cast<LONG>(wParam);
        repaint();
        return true;
    case WM_MOUSEMOVE:
        SetFocus(window);
        return true;
    case WM_LBUTTONDOWN:
        // With the capture, the release arrives here even when the pointer has left the button.
        SetCapture(window);
        return true;
    case WM_LBUTTONUP:
        ReleaseCapture();
        // The click does not touch m_state; CCtrlImageBtn changes it itself after this returns.
        notify(BN_CLICKED);
        return true;
    default:
        return false;
    }
}

void CCtrlBase::focusChanged(UINT message, bool announce) {
    m_focus = message == WM_SETFOCUS ? 1 : 0;
    // Unannounced, the flag changes without a notice or a repaint, which suits a button whose face
    // does not depend on the focus.
    if (!announce)
        return;
    notify(m_focus != 0 ? BN_SETFOCUS : BN_KILLFOCUS);
    repaint();
}

void debugTrace(LPCWSTR format, ...) {
    WCHAR line[kDebugTraceUnits + 2]; // the text, its line break, the terminator
    va_list args;
    va_start(args, format);
    // The size passed includes the terminator. A text of 255 units gets its line break at index
    // 255, over the old terminator, and the new one at 256, the last element.
    const int units = wvnsprintfW(line, kDebugTraceUnits + 1, format, args);
    va_end(args);
    line[units] = u'\n';
    line[units + 1] = u'\0';
    OutputDebugStringW(line);
}
