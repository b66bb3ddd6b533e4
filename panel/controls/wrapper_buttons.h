// The buttons of the window wrapper family (wnd_base.h). Each posts WM_COMMAND to its parent with the
// codes of the system's buttons: BN_CLICKED (0) on a release after a press, and the text and image
// buttons BN_SETFOCUS (6) and BN_KILLFOCUS (7) as the focus comes and goes. The focus follows the mouse:
// the pointer moving over a button gives it the keyboard focus. BM_GETCHECK and BM_SETCHECK read and set
// the check state. Texts keep at most 255 units: a longer one is refused (createCtrl answers 0 and makes
// nothing; WM_SETTEXT and setText leave the text as it was).
#pragma once

#include "panel/controls/wnd_base.h"

inline constexpr int kWrapperTextUnits = 256; // 255 units and the terminator

// A text on a fill colour: the focus fill while focused, else the checked or unchecked pair; the text in
// its own font ("Arial", 12 pixels, bold), drawn with the format flags plus DT_VCENTER.
class CCtrlTextBtn : public CCtrlBase {
public:
    ~CCtrlTextBtn() override;
    virtual int createCtrl(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                           LPCWSTR text, UINT format);
    void onPaint(HDC dc) override;
    LRESULT windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;

    void setCheckedColors(COLORREF text, COLORREF fill);
    void setUncheckedColors(COLORREF text, COLORREF fill);
    void setFocusColors(COLORREF text, COLORREF fill);
    void setText(LPCWSTR text);

private:
    WCHAR m_text[kWrapperTextUnits] = {};
    UINT m_format = 0;
    COLORREF m_checkedTextColor = 0x000000, m_checkedFillColor = 0xFFFFFF;
    COLORREF m_uncheckedTextColor = 0xFFFFFF, m_uncheckedFillColor = 0x000000;
    COLORREF m_focusTextColor = 0x000000, m_focusFillColor = 0xFFFFFF; // the focus text colour is not drawn
    HFONT m_font = nullptr;
};

// A text over a part of the About picture ("ABOUT_BMP"), in blue, with the hand cursor.
class CCtrlLinkBtn : public CCtrlBase {
public:
    virtual int createCtrl(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                           int sourceX, int sourceY, LPCWSTR text, UINT format);
    void onPaint(HDC dc) override;
    LRESULT windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    WCHAR m_text[kWrapperTextUnits] = {};
    UINT m_format = 0;
    int m_width = 0, m_height = 0;
    int m_sourceX = 0, m_sourceY = 0; // where the face lies in the picture
    COLORREF m_textColor = 0xFF0000;
    HBITMAP m_picture = nullptr; // the cache's
};

// Two images: the down one while the button is held, the up one otherwise; the up image sets its size.
class CCtrlImageBtn : public CCtrlBase {
public:
    virtual int createCtrl(HINSTANCE instance, HWND parent, int id, int x, int y, LPCWSTR upBitmap,
                           LPCWSTR downBitmap);
    void onPaint(HDC dc) override;
    LRESULT windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    HBITMAP m_upBitmap = nullptr, m_downBitmap = nullptr; // the cache's
    int m_width = 0, m_height = 0;
};
