// Rectangle arithmetic (contract in rect.h).
#include "platform/win32/rect.h"

#include <algorithm>

namespace {

// Sets, compares, moves and combines rectangles through plain edge arithmetic, with no shared
// state. Calls given a null pointer return FALSE and write nothing, except that IsRectEmpty counts
// null as empty. Intersection and union use this test on their inputs or result, while the simpler
// calls take edges as they come, even reversed ones.
bool Empty(const RECT& r) {
    return r.right <= r.left || r.bottom <= r.top;
}

} // namespace

BOOL SetRect(LPRECT rect, int left, int top, int right, int bottom) {
    if (rect == nullptr)
        return FALSE;
    *rect = RECT{left, top, right, bottom};
    return TRUE;
}

BOOL SetRectEmpty(LPRECT rect) {
    return SetRect(rect, 0, 0, 0, 0);
}

BOOL CopyRect(LPRECT destination, LPCRECT source) {
    if (destination == nullptr || source == nullptr)
        return FALSE;
    *destination = *source;
    return TRUE;
}

BOOL IsRectEmpty(LPCRECT rect) {
    return rect == nullptr || Empty(*rect) ? TRUE : FALSE;
}

// Edges are compared as stored, so two empty rectangles with different edges are not equal.
BOOL EqualRect(LPCRECT a, LPCRECT b) {
    if (a == nullptr || b == nullptr)
        return FALSE;
    return a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom ? TRUE
                                                                                                    : FALSE;
}

BOOL PtInRect(LPCRECT rect, POINT point) {
    if (rect == nullptr)
        return FALSE;
    // For (0, 0, 10, 10) the point (9, 9) is inside and (10, 9) is not, so adjoining rectangles
    // never share a point.
    return point.x >= rect->left && point.x < rect->right && point.y >= rect->top && point.y < rect->bottom
               ? TRUE
               : FALSE;
}

BOOL OffsetRect(LPRECT rect, int dx, int dy) {
    if (rect == nullptr)
        return FALSE;
    rect->left += dx;
    rect->right += dx;
    rect->top += dy;
    rect->bottom += dy;
    return TRUE;
}

// Negative amounts shrink: (0, 0, 10, 10) with dx -6 gets left 6 and right 4, which counts as
// empty and is stored that way.
BOOL InflateRect(LPRECT rect, int dx, int dy) {
    if (rect == nullptr)
        return FALSE;
    rect->left -= dx;
    rect->right += dx;
    rect->top -= dy;
    rect->bottom += dy;
    return TRUE;
}

BOOL IntersectRect(LPRECT destination, LPCRECT a, LPCRECT b) {
    if (destination == nullptr || a == nullptr || b == nullptr)
        return FALSE;
    // Built apart from destination, which may therefore be a or b. For (0, 0, 10, 10) and (10, 0,
    // 20, 10) left and right are both 10, so the answer is empty.
    const RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
                 std::min(a->bottom, b->bottom)};
    *destination = Empty(r) ? RECT{} : r;
    return Empty(r) ? FALSE : TRUE;
}

BOOL UnionRect(LPRECT destination, LPCRECT a, LPCRECT b) {
    if (destination == nullptr || a == nullptr || b == nullptr)
        return FALSE;
    RECT r{};
    if (Empty(*a))
        r = Empty(*b) ? RECT{} : *b;
    else if (Empty(*b))
        r = *a;
    else
        r = RECT{std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
                 std::max(a->bottom, b->bottom)};
    *destination = r;
    return Empty(r) ? FALSE : TRUE;
}
