/*
 * Three buttons built on CCtrlBase that differ mainly in how they draw themselves. Each createCtrl
 * stores what painting needs and then calls create, since the window is visible from the start.
 * Each windowProc handles its own messages first, offers the rest to commonMessage and passes what
 * remains to the default processing. Check state and focus flag live in the base class, and a
 * change reaches the screen through repaint and a later onPaint.
 */
#include "panel/controls/wrapper_buttons.h"

#include "panel/controls/bitmap_cache.h"
#include "panel/controls/control_window.h"

#include <string_view>

namespace {

// Copies text (null: empty) when it fits; false (nothing copied) for more than 255 units.
bool CopyText(WCHAR (&into)[kWrapperTextUnits], LPCWSTR text) {
    // A string view must not be built from a null pointer, so null becomes an empty view.
    const std::u16string_view from = text != nullptr ? std::u16string_view(text) : std::u16string_view();
    if (from.size() >= static_cast<std::size_t>(kWrapperTextUnits))
        return false;
    // copy answers the number of units copied, which is the terminator's place: 255 units put it
    // in the last element.
    into[from.copy(into, from.size())] = 0;
    return true;
}

// DT_VCENTER works only together with DT_SINGLELINE, which has to come from the caller's format.
void DrawText(HDC dc, HWND window, HFONT font, COLORREF color, WCHAR* text, UINT format) {
    RECT client{};
    GetClientRect(window, &client);
    HGDIOBJ oldFont = font != nullptr ? SelectObject(dc, font) : nullptr;
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, color);
    DrawTextExW(dc, text, -1, &client, format | DT_VCENTER, nullptr);
    // The old font goes back because a font still selected into a DC cannot be properly deleted,
    // and CCtrlLinkBtn deletes its font right after this call.
    if (oldFont != nullptr)
        SelectObject(dc, oldFont);
}

} // namespace

// ---- text button ------------------------------------------------------------------------------------

CCtrlTextBtn::~CCtrlTextBtn() {
    // The window still exists here. The base destructor runs next and unbinds the object before
    // destroying the window, so no paint uses the deleted font.
    if (m_font != nullptr)
        DeleteObject(m_font);
}

int CCtrlTextBtn::createCtrl(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                             LPCWSTR text, UINT format) {
    // Checked first, so a refused text leaves the font, the format and the window untouched.
    if (!CopyText(m_text, text))
        return 0;
    // Made once and kept: another createCtrl call reuses it, and when create fails the destructor
    // still frees it.
    if (m_font == nullptr)
        m_font = CreateFontW(12, 0, 0, 0, FW_BOLD, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, u"Arial");
    m_format = format;
    return create(instance, parent, id, x, y, width, height);
}

void CCtrlTextBtn::onPaint(HDC dc) {
    RECT client{};
    GetClientRect(m_hwnd, &client);
    // The brush is made for each paint because the colours can change between paints; it is
    // deleted once the fill is done.
    HBRUSH fill = CreateSolidBrush(m_focus != 0   ? m_focusFillColor
                                   : m_state != 0 ? m_checkedFillColor
                                                  : m_uncheckedFillColor);
    FillRect(dc, &client, fill);
    DeleteObject(fill);
    DrawText(dc, m_hwnd, m_font, m_state != 0 ? m_checkedTextColor : m_uncheckedTextColor, m_text, m_format);
}

// WM_SETTEXT ends here, so the text goes to m_text and the window's own text stays as it was.
LRESULT CCtrlTextBtn::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (message == WM_SETFOCUS || message == WM_KILLFOCUS)
        focusChanged(message, true);
    else if (message == WM_SETTEXT)
        setText(reinterpret_cast<LPCWSTR>(lParam));
    else if (!commonMessage(window, message, wParam, &result))
        return CCtrlBase::windowProc(window, message, wParam, lParam);
    return result;
}

// Like the other two colour setters it only stores the values; they show at the next paint.
void CCtrlTextBtn::setCheckedColors(COLORREF text, COLORREF fill) {
    m_checkedTextColor = text;
    m_checkedFillColor = fill;
}

void CCtrlTextBtn::setUncheckedColors(COLORREF text, COLORREF fill) {
    m_uncheckedTextColor = text;
    m_uncheckedFillColor = fill;
}

void CCtrlTextBtn::setFocusColors(COLORREF text, COLORREF fill) {
    m_focusTextColor = text;
    m_focusFillColor = fill;
}

void CCtrlTextBtn::setText(LPCWSTR text) {
    // A refused text changes nothing, so no repaint is asked for.
    if (CopyText(m_text, text))
        repaint();
}

// ---- link button ------------------------------------------------------------------------------------

int CCtrlLinkBtn::createCtrl(HINSTANCE instance, HWND parent, int id, int x, int y, int width, int height,
                             int sourceX, int sourceY, LPCWSTR text, UINT format) {
    if (!CopyText(m_text, text))
        return 0;
    m_format = format;
    // The picture comes from the bitmap cache and is not deleted by this class.
    m_picture = loadBitmapCached(instance, u"ABOUT_BMP");
    m_sourceX = sourceX;
    m_sourceY = sourceY;
    m_width = width;
    m_height = height;
    return create(instance, parent, id, x, y, width, height);
}

void CCtrlLinkBtn::onPaint(HDC dc) {
    RECT client{};
    GetClientRect(m_hwnd, &client);
    // Filled first, so that any client area the picture does not cover has a defined colour. A
    // system colour brush is not deleted.
    FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
    controls::CopyBitmap(dc, 0, 0, m_width, m_height, m_picture, m_sourceX, m_sourceY);
    HFONT font = CreateFontW(16, 0, 0, 0, FW_BOLD, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, u"System");
    DrawText(dc, m_hwnd, font, m_textColor, m_text, m_format);
    // The font is made for this paint only; without this, each repaint would use up another GDI
    // object.
    DeleteObject(font);
}

LRESULT CCtrlLinkBtn::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (message == WM_SETFOCUS || message == WM_KILLFOCUS) {
        // Not announced: the parent gets no focus codes, and the face needs no repaint because
        // onPaint does not read m_focus.
        focusChanged(message, false);
    } else if (message == WM_SETTEXT) {
        if (CopyText(m_text, reinterpret_cast<LPCWSTR>(lParam)))
            repaint();
    } else if (message == WM_SETCURSOR) {
        // Handled here because the default processing would set the class cursor, the arrow,
        // again.
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
    } else if (!commonMessage(window, message, wParam, &result)) {
        return CCtrlBase::windowProc(window, message, wParam, lParam);
    }
    return result;
}

// ---- image button -----------------------------------------------------------------------------------

int CCtrlImageBtn::createCtrl(HINSTANCE instance, HWND parent, int id, int x, int y, LPCWSTR upBitmap,
                              LPCWSTR downBitmap) {
    m_upBitmap = loadBitmapCached(instance, upBitmap);
    m_downBitmap = loadBitmapCached(instance, downBitmap);
    // Only the up image is measured; the down image is drawn at the same width and height.
    const SIZE size = controls::BitmapSize(m_upBitmap);
    m_width = size.cx;
    m_height = size.cy;
    return create(instance, parent, id, x, y, m_width, m_height);
}

void CCtrlImageBtn::onPaint(HDC dc) {
    // m_state is also the check state, so BM_SETCHECK 1 shows the down image as well, until the
    // next release sets it to 0.
    controls::CopyBitmap(dc, 0, 0, m_width, m_height, m_state != 0 ? m_downBitmap : m_upBitmap);
}

LRESULT CCtrlImageBtn::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (message == WM_SETFOCUS || message == WM_KILLFOCUS)
        focusChanged(message, true);
    else if (!commonMessage(window, message, wParam, &result))
        return CCtrlBase::windowProc(window, message, wParam, lParam);
    // Held down, the button shows its down image.
    if (message == WM_LBUTTONDOWN || message == WM_LBUTTONUP) {
        // commonMessage has already posted BN_CLICKED on a release. A parent in the same thread
        // handles it later, when BM_GETCHECK answers unchecked again.
        m_state = message == WM_LBUTTONDOWN ? 1 : 0;
        repaint();
    }
    return result;
}
