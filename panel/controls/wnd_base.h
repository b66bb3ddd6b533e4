// Window wrapper classes: objects that each own one child window of the class "WNDBASE_CLASS", whose
// procedure (wndBaseProc) hands the window's messages to the object bound to it. CWndBase creates the
// window and routes its messages to virtual operations; CCtrlBase adds a check state and a focus flag,
// the ground of the buttons in wrapper_buttons.h.
//
// Binding: the window is bound to its object while it receives WM_CREATE (the object is the creation
// parameter) and unbound at WM_DESTROY; the object lives on. An unbound window's messages get the
// default processing, and its paints draw nothing. Deleting the object destroys its window when that
// still exists (a window its parent took along is not destroyed twice).
#pragma once

#include "platform/win32/windows.h"

// Registers "WNDBASE_CLASS" with the module instance (CS_HREDRAW | CS_VREDRAW, the arrow cursor, the
// menu colour as background); answers the class atom, or 0 for a null instance (nothing registered).
ATOM registerWndBaseClass(HINSTANCE instance);
BOOL unregisterWndBaseClass(HINSTANCE instance);

LRESULT CALLBACK wndBaseProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

class CWndBase {
public:
    CWndBase() = default;
    CWndBase(const CWndBase&) = delete;
    CWndBase& operator=(const CWndBase&) = delete;
    virtual ~CWndBase();

    // Creates the object's window: a shown child of parent at (x, y), width x height, with id as its
    // identifier. 1 on success (m_parent is then parent), 0 when the window cannot be made (m_hwnd null).
    virtual int create(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height);
    // Shows the window (visible non-zero) or hides it.
    virtual void show(int visible);
    // Draws the window into the paint DC.
    virtual void onPaint(HDC dc) = 0;
    // The window's messages, WM_CREATE, WM_DESTROY and WM_PAINT excepted; the default processing here.
    virtual LRESULT windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    HWND window() const { return m_hwnd; }
    HWND parent() const { return m_parent; }

    // A new bitmap (the caller's) of width x height holding the window's pixels from (x, y).
    static HBITMAP snapshotWindow(HWND window, int x, int y, int width, int height);

protected:
    // Posts WM_COMMAND (the window's identifier, code) with the window to m_parent.
    void notify(WORD code) const;

    HINSTANCE m_instance = nullptr; // not set by any operation
    HWND m_parent = nullptr;
    HWND m_hwnd = nullptr;
    LONG m_visible = 0;
};

class CCtrlBase : public CWndBase {
public:
    void onPaint(HDC dc) override = 0;
    // Store the flag or state and, while the window exists, repaint it with erasing.
    virtual void setFocusState(int flag);
    virtual void setCheckState(int state);

    int checkState() const { return m_state; }
    int focusState() const { return m_focus; }

protected:
    // What the buttons answer alike; true when message is one of these, with *result its answer:
    // BM_GETCHECK the state; BM_SETCHECK 1 or 0 sets it (other values leave it) and repaints;
    // WM_MOUSEMOVE takes the keyboard focus; WM_LBUTTONDOWN captures the mouse; WM_LBUTTONUP lets it go
    // and notifies BN_CLICKED.
    bool commonMessage(HWND window, UINT message, WPARAM wParam, LRESULT* result);
    // WM_SETFOCUS or WM_KILLFOCUS: sets m_focus and, when announced, notifies BN_SETFOCUS or BN_KILLFOCUS
    // and repaints.
    void focusChanged(UINT message, bool announce);
    void repaint() const;

    LONG m_state = 0; // 1 checked
    LONG m_focus = 0; // the window has the keyboard focus
};

// Formats (wvnsprintfW conversions) a line of at most kDebugTraceUnits units, longer output cut there
// (never inside a surrogate pair), and writes it with a line break to the debugger output.
inline constexpr int kDebugTraceUnits = 255;
void debugTrace(LPCWSTR format, ...);
