// Lines and curves. A cosmetic pen of width 1 steps from pixel to pixel (the end pixel left out); a wider
// pen marks every pixel whose centre lies within half its width of the path, with the pen's caps at the
// path's two ends and its joins between segments (a mitre join is drawn bevelled). Bezier curves are
// flattened into segments of about two pixels.
#include "platform/win32/gdi_lines.h"
#include "platform/win32/gdi_objects.h"
#include "platform/win32/internal/gdi_state.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

using namespace platform::gdi;

struct PointF {
    double x, y;
};

// The pen's colour on the target; false when the pen draws nothing.
bool PenPixel(const Pen& pen, const Target& t, std::uint32_t* pixel) {
    if ((pen.style & PS_STYLE_MASK) == PS_NULL)
        return false;
    *pixel = PixelOf(pen.color);
    if (t.surface->monochrome)
        *pixel = MonoOf(*pixel);
    return true;
}

// Both thin and wide lines write through here, in DC coordinates, and pixels outside the clip are
// dropped. Callers may therefore overshoot the target.
void Plot(const Target& t, int x, int y, std::uint32_t pixel) {
    const int px = x + t.originX, py = y + t.originY;
    if (t.Inside(px, py))
        t.surface->at(px, py) = pixel;
}

// Bresenham from a to b, b left out. A line much longer than the target is first cut to the target
// (plus a margin), so that far-away points cost nothing.
void ThinLine(const Target& t, POINT a, POINT b, std::uint32_t pixel) {
    // The clip moved into DC coordinates and widened by two pixels on every side, to be compared
    // with the line's end points directly.
    const double left = t.clip.left - t.originX - 2.0, right = t.clip.right - t.originX + 2.0;
    const double top = t.clip.top - t.originY - 2.0, bottom = t.clip.bottom - t.originY + 2.0;
    if (std::max(a.x, b.x) < left || std::min(a.x, b.x) > right || std::max(a.y, b.y) < top ||
        std::min(a.y, b.y) > bottom)
        return;
    // Summed as double, since the difference of two far-apart coordinates may not fit a LONG.
    // Shorter lines are walked in full and clipped by Plot alone.
    const double span = std::fabs(double(b.x) - a.x) + std::fabs(double(b.y) - a.y);
    if (span > 65536) {
        // Liang-Barsky: the part of a-b inside the box.
        double t0 = 0, t1 = 1;
        const double dx = double(b.x) - a.x, dy = double(b.y) - a.y;
        // Narrows t0..t1, the part of the line still inside, by one edge of the box. A negative p
        // means the line enters across this edge, a positive one that it leaves; at zero it runs
        // parallel and q tells whether it lies inside. For x from -100000 to 100000 and left = -2,
        // r is -99998 / -200000 = 0.49999, so the line starts at x = -2.
        auto cut = [&](double p, double q) {
            if (p == 0)
                return q >= 0;
            const double r = q / p;
            if (p < 0)
                t0 = std::max(t0, r);
            else
                t1 = std::min(t1, r);
            return t0 <= t1;
        };
        if (!cut(-dx, a.x - left) || !cut(dx, right - a.x) || !cut(-dy, a.y - top) || !cut(dy, bottom - a.y))
            return;
        // An end that was not cut keeps t at 0 or 1 and so its exact pixel. A cut end lies in the
        // margin beyond the clip, where leaving out the last pixel does not show.
        const POINT c{static_cast<LONG>(std::lround(a.x + t0 * dx)),
                      static_cast<LONG>(std::lround(a.y + t0 * dy))};
        const POINT d{static_cast<LONG>(std::lround(a.x + t1 * dx)),
                      static_cast<LONG>(std::lround(a.y + t1 * dy))};
        a = c;
        b = d;
    }
    // dy is kept negative, so one error term serves both axes and all directions. From (0, 0) to
    // (3, 1) dx is 3, dy is -1 and error starts at 2; the loop plots (0, 0), (1, 0) and (2, 1),
    // then stops on (3, 1) without plotting it.
    long dx = std::labs(static_cast<long>(b.x) - a.x), dy = -std::labs(static_cast<long>(b.y) - a.y);
    const int stepX = a.x < b.x ? 1 : -1, stepY = a.y < b.y ? 1 : -1;
    long error = dx + dy;
    int x = a.x, y = a.y;
    // Equal end points plot nothing at all.
    while (x != b.x || y != b.y) {
        Plot(t, x, y, pixel);
        const long twice = 2 * error;
        if (twice >= dy) {
            error += dy;
            x += stepX;
        }
        if (twice <= dx) {
            error += dx;
            y += stepY;
        }
    }
}

// A wide stroke along a path of points (pixel centres at integer + 0.5).
class Stroke {
public:
    Stroke(const Target& t, double width, DWORD style) : t_(t), half_(width / 2), style_(style) {}

    // Draws each segment as a separate band and then fills the gaps at the inner points. Overlaps
    // do no harm, because every part writes the same pixel value.
    void Path(const std::vector<PointF>& points, std::uint32_t pixel) {
        // Repeated neighbouring points are dropped, since Segment and Bevel divide by the distance
        // between points and need it to be above zero.
        std::vector<PointF> path;
        for (const PointF& p : points)
            if (path.empty() || p.x != path.back().x || p.y != path.back().y)
                path.push_back(p);
        const DWORD cap = style_ & PS_ENDCAP_MASK;
        // A path shrunk to one point has no direction for a flat or square cap, so only round caps
        // leave a mark.
        if (path.size() == 1) {
            if (cap == PS_ENDCAP_ROUND)
                Disc(path[0], pixel);
            return;
        }
        // Only the two outer ends of the path get the pen's cap. Inner ends are cut flat and left
        // to the joins.
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            const bool first = i == 0, last = i + 2 == path.size();
            Segment(path[i], path[i + 1], first ? cap : PS_ENDCAP_FLAT, last ? cap : PS_ENDCAP_FLAT, pixel);
        }
        const bool roundJoin = (style_ & PS_JOIN_MASK) == PS_JOIN_ROUND;
        for (std::size_t i = 1; i + 1 < path.size(); ++i) {
            if (roundJoin)
                Disc(path[i], pixel);
            else
                Bevel(path[i - 1], path[i], path[i + 1], pixel);
        }
    }

private:
    // Tests the centre of each pixel in a box with the given predicate and plots those it accepts.
    // Disc, Segment and Bevel differ only in their box and predicate.
    template <class Inside>
    void Area(double left, double top, double right, double bottom, std::uint32_t pixel, Inside inside) {
        // The box in DC coordinates, cut to the clip before it is made integral.
        const double clipLeft = t_.clip.left - t_.originX, clipRight = t_.clip.right - t_.originX - 1;
        const double clipTop = t_.clip.top - t_.originY, clipBottom = t_.clip.bottom - t_.originY - 1;
        // The limits are taken as double because converting a value beyond the range of int is
        // undefined. Both ends are inclusive, hence the 1 taken off the clip's right and bottom; a
        // box that misses the clip gives x0 > x1 or y0 > y1 and runs no loop.
        const int x0 = static_cast<int>(std::max(std::floor(left), clipLeft));
        const int x1 = static_cast<int>(std::min(std::ceil(right), clipRight));
        const int y0 = static_cast<int>(std::max(std::floor(top), clipTop));
        const int y1 = static_cast<int>(std::min(std::ceil(bottom), clipBottom));
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                if (inside(x + 0.5, y + 0.5))
                    Plot(t_, x, y, pixel);
    }

    // Squared distances spare the root. With width 3 around a pixel centre r2 is 2.25, so the
    // diagonal neighbours at distance 2 are in and the pixel two steps away, at 4, is out.
    void Disc(PointF c, std::uint32_t pixel) {
        const double r2 = half_ * half_;
        Area(c.x - half_, c.y - half_, c.x + half_, c.y + half_, pixel,
             [&](double x, double y) { return (x - c.x) * (x - c.x) + (y - c.y) * (y - c.y) <= r2; });
    }

    // The segment a-b as a band of the pen's width; each end extended by the cap it has.
    void Segment(PointF a, PointF b, DWORD capA, DWORD capB, std::uint32_t pixel) {
        const double dx = b.x - a.x, dy = b.y - a.y, length = std::hypot(dx, dy);
        const double ux = dx / length, uy = dy / length;
        // The range of the band along the segment. With width 4 and length 10 it is 0 to 10 for
        // flat ends and -2 to 12 when both caps are square.
        const double from = capA == PS_ENDCAP_SQUARE ? -half_ : 0;
        const double to = capB == PS_ENDCAP_SQUARE ? length + half_ : length;
        const double r2 = half_ * half_;
        Area(std::min(a.x, b.x) - half_, std::min(a.y, b.y) - half_, std::max(a.x, b.x) + half_,
             std::max(a.y, b.y) + half_, pixel, [&](double x, double y) {
                 // The pixel centre in the segment's own axes: the distance from a in the
                 // direction of b, and the signed distance from the line through them.
                 const double along = (x - a.x) * ux + (y - a.y) * uy;
                 const double across = -(x - a.x) * uy + (y - a.y) * ux;
                 if (std::fabs(across) > half_)
                     return false;
                 if (along >= from && along <= to)
                     return true;
                 // Beyond a round end the pixel must lie within half the width of the end point
                 // itself, which adds a half disc to the band.
                 if (along < 0 && capA == PS_ENDCAP_ROUND)
                     return along * along + across * across <= r2;
                 if (along > length && capB == PS_ENDCAP_ROUND)
                     return (along - length) * (along - length) + across * across <= r2;
                 return false;
             });
    }

    // Fills the triangle between the outer corners of the two bands meeting at v.
    void Bevel(PointF a, PointF v, PointF b, std::uint32_t pixel) {
        // A vector at right angles to p-q and half the pen's width long, so adding it to a point
        // of the path reaches the edge of the band.
        auto normal = [&](PointF p, PointF q) {
            const double l = std::hypot(q.x - p.x, q.y - p.y);
            return PointF{-(q.y - p.y) / l * half_, (q.x - p.x) / l * half_};
        };
        const PointF n1 = normal(a, v), n2 = normal(v, b);
        // The cross product tells which way the path bends, and the gap opens on the opposite
        // side. For (0, 0), (10, 0), (10, 10) and width 4 the turn is 100 and sign is -1, so p is
        // (10, -2) and q is (12, 0), the corners on the outside of the bend.
        const double turn = (v.x - a.x) * (b.y - v.y) - (v.y - a.y) * (b.x - v.x);
        const double sign = turn > 0 ? -1 : 1; // the outer side
        const PointF p{v.x + sign * n1.x, v.y + sign * n1.y}, q{v.x + sign * n2.x, v.y + sign * n2.y};
        auto side = [](PointF o, PointF e, double x, double y) {
            return (e.x - o.x) * (y - o.y) - (e.y - o.y) * (x - o.x);
        };
        Area(std::min({v.x, p.x, q.x}), std::min({v.y, p.y, q.y}), std::max({v.x, p.x, q.x}),
             std::max({v.y, p.y, q.y}), pixel, [&](double x, double y) {
                 // A point is inside when it lies on the same side of all three edges. Both signs
                 // are accepted, because the order of v, p and q depends on the turn.
                 const double s1 = side(v, p, x, y), s2 = side(p, q, x, y), s3 = side(q, v, x, y);
                 return (s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0);
             });
    }

    // Only a reference, so the Target must outlive the Stroke; DrawPath uses a temporary Stroke
    // while its Target is still in scope.
    const Target& t_;
    double half_;
    DWORD style_;
};

// Draws a polyline with the DC's pen; lock held.
bool DrawPath(const Dc& dc, const std::vector<PointF>& points) {
    Target t;
    const Pen* pen = FindAs<Pen>(dc.pen, Kind::Pen);
    // False is kept for a missing pen or a DC with nothing to draw on. A null pen draws nothing
    // and still counts as success below.
    if (pen == nullptr || !TargetOf(dc, &t))
        return false;
    std::uint32_t pixel = 0;
    if (!PenPixel(*pen, t, &pixel) || points.empty())
        return true;
    // A geometric pen of width 1 takes the thin path too, so its caps and joins have no effect.
    const bool wide = (pen->style & PS_TYPE_MASK) == PS_GEOMETRIC && pen->width > 1;
    if (!wide) {
        // Turns a point back into the pixel that contains it: 3.5 gives 3, and -0.5 gives -1,
        // where a plain cast would give 0.
        auto round = [](PointF p) {
            return POINT{static_cast<LONG>(std::floor(p.x)), static_cast<LONG>(std::floor(p.y))};
        };
        // Each segment leaves out its end pixel and the next one plots it as its start, so only
        // the last pixel of the whole path stays unpainted.
        for (std::size_t i = 0; i + 1 < points.size(); ++i)
            ThinLine(t, round(points[i]), round(points[i + 1]), pixel);
        return true;
    }
    Stroke(t, pen->width, pen->style).Path(points, pixel);
    return true;
}

PointF Centre(POINT p) {
    return {p.x + 0.5, p.y + 0.5};
}

} // namespace

BOOL LineTo(HDC handle, int x, int y) {
    std::lock_guard lock(Lock());
    Dc* dc = FindAs<Dc>(handle, Kind::Dc);
    if (dc == nullptr)
        return FALSE;
    // The line is drawn from the old position before that is replaced. The position then moves
    // even when drawing failed.
    const bool drawn = DrawPath(*dc, {Centre(dc->position), Centre({x, y})});
    dc->position = {x, y};
    return drawn ? TRUE : FALSE;
}

BOOL Polyline(HDC handle, const POINT* points, int count) {
    if (points == nullptr || count < 2)
        return FALSE;
    std::lock_guard lock(Lock());
    const Dc* dc = FindAs<Dc>(handle, Kind::Dc);
    if (dc == nullptr)
        return FALSE;
    std::vector<PointF> path;
    for (int i = 0; i < count; ++i)
        path.push_back(Centre(points[i]));
    return DrawPath(*dc, path) ? TRUE : FALSE;
}

BOOL PolyBezier(HDC handle, const POINT* points, DWORD count) {
    // Accepts 4, 7, 10 and so on. The test for fewer than 4 comes first, so the unsigned count - 1
    // cannot wrap.
    if (points == nullptr || count < 4 || (count - 1) % 3 != 0)
        return FALSE;
    std::lock_guard lock(Lock());
    const Dc* dc = FindAs<Dc>(handle, Kind::Dc);
    if (dc == nullptr)
        return FALSE;
    std::vector<PointF> path{Centre(points[0])};
    // The end of one curve is the start of the next, hence steps of three: 7 points give curves at
    // 0 and 3.
    for (DWORD i = 0; i + 3 < count; i += 3) {
        const PointF p0 = Centre(points[i]), p1 = Centre(points[i + 1]), p2 = Centre(points[i + 2]),
                     p3 = Centre(points[i + 3]);
        // The length along the control points, which the curve itself never exceeds. It gives the
        // number of steps without measuring the curve: a length of 100 makes 50 steps, and a curve
        // whose points coincide still makes one.
        const double hull = std::hypot(p1.x - p0.x, p1.y - p0.y) + std::hypot(p2.x - p1.x, p2.y - p1.y) +
                            std::hypot(p3.x - p2.x, p3.y - p2.y);
        const int steps = std::clamp(static_cast<int>(hull / 2), 1, 1024);
        // Starts at 1 because the curve's first point is already in the path. At s == steps u is
        // exactly 1, so the curve ends exactly on p3.
        for (int s = 1; s <= steps; ++s) {
            const double u = static_cast<double>(s) / steps, v = 1 - u;
            const double a = v * v * v, b = 3 * v * v * u, c = 3 * v * u * u, d = u * u * u;
            path.push_back(
                {a * p0.x + b * p1.x + c * p2.x + d * p3.x, a * p0.y + b * p1.y + c * p2.y + d * p3.y});
        }
    }
    return DrawPath(*dc, path) ? TRUE : FALSE;
}
