// The page device on cairo.
#include "bl_device.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "image_draw.h"
#include "path_walk.h"

namespace {

// ---- small helpers ----------------------------------------------------------

// A colour channel as a byte: the integer part of v * 255 + 0.5, clamped.
uint8_t channel_byte(float v) {
    // The comparison is written so that NaN fails it and gives 0, as negative values do. For
    // example 0.5 becomes 127.5 + 0.5 = 128, and 1.0 reaches 255.5 and is held at 255.
    double x = double(v) * 255.0 + 0.5;
    if (!(x > 0)) return 0;  // also NaN
    if (x >= 255) return 255;
    return uint8_t(x);
}

// A colour already rounded to bytes, with the colour channels not multiplied by alpha. Cairo fills
// and the direct glyph blending both start from these bytes, so equal inputs give text and shapes
// the same colour.
struct Packed {
    uint8_t r, g, b, a;
};
// Reads exactly three floats from colour; alpha comes apart from them.
Packed pack_colour(const float* colour, float alpha) {
    return {channel_byte(colour[0]), channel_byte(colour[1]), channel_byte(colour[2]), channel_byte(alpha)};
}
// Feeds the rounded bytes back to cairo as fractions rather than the caller's floats, which keeps
// cairo's colour in step with the one blended by hand for text.
void set_source(cairo_t* cr, Packed p) {
    cairo_set_source_rgba(cr, p.r / 255.0, p.g / 255.0, p.b / 255.0, p.a / 255.0);
}

bool finite_matrix(qvl_matrix m) {
    return std::isfinite(m.a) && std::isfinite(m.b) && std::isfinite(m.c) && std::isfinite(m.d) &&
           std::isfinite(m.e) && std::isfinite(m.f);
}
// The determinant is taken in double, so products of floats do not overflow or vanish early. A
// finite matrix can still be singular, for example one that scales x by 0.
bool invertible(qvl_matrix m) {
    double det = double(m.a) * m.d - double(m.b) * m.c;
    return finite_matrix(m) && det != 0 && std::isfinite(det);
}

// NaN fails the first comparison and lands on the lower limit, so the result is finite whatever
// comes in.
double clamp_coord(double v) {
    if (!(v > -BL_COORD_LIMIT)) return -BL_COORD_LIMIT;  // also NaN
    return v < BL_COORD_LIMIT ? v : BL_COORD_LIMIT;
}

// Appends the path's commands to cr's path, mapped to device space by m and kept
// within cairo's coordinate range.
void emit_path(cairo_t* cr, const bl_path& p, qvl_matrix m) {
    // Maps one point by the matrix and clamps each axis by itself. A point far outside the range
    // is therefore moved, not dropped, and the path keeps its number of points.
    auto map = [&](double x, double y, double* dx, double* dy) {
        *dx = clamp_coord(m.a * x + m.c * y + m.e);
        *dy = clamp_coord(m.b * x + m.d * y + m.f);
    };
    // Index of the next unread coordinate. It must advance by exactly what each command owns (2
    // for a move or line, 6 for a cubic, none for a close), or the later commands would read the
    // wrong points.
    size_t k = 0;
    double x1, y1, x2, y2, x3, y3;
    for (uint8_t cmd : p.cmds) {
        switch (cmd) {
        case BL_PATH_MOVE:
            map(p.coords[k], p.coords[k + 1], &x1, &y1);
            cairo_move_to(cr, x1, y1);
            k += 2;
            break;
        case BL_PATH_LINE:
            map(p.coords[k], p.coords[k + 1], &x1, &y1);
            cairo_line_to(cr, x1, y1);
            k += 2;
            break;
        case BL_PATH_CUBIC:
            map(p.coords[k], p.coords[k + 1], &x1, &y1);
            map(p.coords[k + 2], p.coords[k + 3], &x2, &y2);
            map(p.coords[k + 4], p.coords[k + 5], &x3, &y3);
            cairo_curve_to(cr, x1, y1, x2, y2, x3, y3);
            k += 6;
            break;
        case BL_PATH_CLOSE: cairo_close_path(cr); break;
        default: break;
        }
    }
}

// A user-space rectangle (x, y, w, h) under m, as a closed device-space path.
void emit_rect(cairo_t* cr, double x, double y, double w, double h, qvl_matrix m) {
    // Goes through a path instead of cairo_rectangle because the matrix may rotate or skew, and
    // then the four mapped corners no longer form an upright rectangle.
    bl_path p;
    bl_path_move_to(&p, x, y);
    bl_path_line_to(&p, x + w, y);
    bl_path_line_to(&p, x + w, y + h);
    bl_path_line_to(&p, x, y + h);
    bl_path_close(&p);
    emit_path(cr, p, m);
}

// Unknown values fall back to butt caps, so callers compare the results of this function rather
// than the raw numbers.
cairo_line_cap_t cap_of(int32_t cap) {
    switch (cap) {
    case QVL_CAP_ROUND: return CAIRO_LINE_CAP_ROUND;
    case QVL_CAP_SQUARE: return CAIRO_LINE_CAP_SQUARE;
    default: return CAIRO_LINE_CAP_BUTT;
    }
}
cairo_line_join_t join_of(int32_t join) {
    switch (join) {
    case QVL_JOIN_ROUND: return CAIRO_LINE_JOIN_ROUND;
    case QVL_JOIN_BEVEL: return CAIRO_LINE_JOIN_BEVEL;
    default: return CAIRO_LINE_JOIN_MITER;
    }
}

// The environment is read once, on the first call, and the answer holds for the life of the
// process.
bool debug_ops() {
    static const bool on = std::getenv("SPIKE_DEBUG_OPS") != nullptr;
    return on;
}

// Gives x0, y0, x1, y1 of the area drawing can still reach. Looking at the innermost clip is
// enough, because its bounds were intersected with those of the clips around it when it was
// pushed.
void current_bounds_of(const BlDeviceImpl* dev, int32_t b[4]) {
    if (dev->clips.empty()) {
        b[0] = 0;
        b[1] = 0;
        b[2] = dev->target->width;
        b[3] = dev->target->height;
    } else {
        std::memcpy(b, dev->clips.back()->bounds, sizeof(int32_t) * 4);
    }
}

// Valid only while super is the first member of BlDeviceImpl: the device handed out is the address
// of that member.
BlDeviceImpl* impl_of(qvl_device* dev) { return reinterpret_cast<BlDeviceImpl*>(dev); }

void print_points(const PathBuild& b, bool with_kind) {
    // The recorded count can be larger than the array of kept points, so it is capped before
    // indexing.
    int n = std::min<int>(b.recorded, PATH_BUILD_POINTS);
    for (int i = 0; i < n; i++) {
        if (with_kind)
            std::fprintf(stderr, " %s(%.4f,%.4f)", b.kinds[i] ? "m" : "l", b.points[i].x, b.points[i].y);
        else
            std::fprintf(stderr, " (%.2f,%.2f)", b.points[i].x, b.points[i].y);
    }
}

// Walks the path once and collects a copy of its commands together with the counts and leading
// points that the rectangle tests look at.
PathBuild build_path(qvl_ctx* ctx, const qvl_path* path) {
    PathBuild b;
    qvl_walk_path(ctx, path, &walker, &b);
    return b;
}

// Exact comparison with no tolerance: a closing line that misses the start by the smallest amount
// does not count as closed.
bool same_point(qvl_point a, qvl_point b) { return a.x == b.x && a.y == b.y; }

// An opaque even-odd frame (a rectangle with a rectangular hole): the outer and
// inner rectangles, when the path is one.
bool frame_rects(const PathBuild& b, qvl_rect* outer, qvl_rect* inner) {
    // Only straight paths of exactly two subpaths qualify, and all their points must have been
    // kept, since the tests below read them by index. Kind 1 marks a move.
    if (b.curves != 0 || b.moves != 2) return false;
    if (b.recorded < 2 || b.recorded > PATH_BUILD_POINTS || b.kinds[0] != 1) return false;
    int second = -1;
    for (int i = 1; i < b.recorded; i++)
        if (b.kinds[i] == 1) {
            second = i;
            break;
        }
    // The second subpath starts at index 4 when the first rectangle has just its four corners, and
    // at index 5 when a line also returns to the first corner. In the latter case the fifth point
    // must equal the first.
    if (second != 4 && second != 5) return false;
    if (second == 5 && !same_point(b.points[4], b.points[0])) return false;
    qvl_rect r1, r2;
    if (!pts_rect(&b, 0, 4, &r1)) return false;
    if (!pts_rect(&b, second, b.recorded - second, &r2)) return false;
    // Edges may touch. The strip on such a side then has no width or height and is skipped when
    // the frame is filled.
    auto contains = [](qvl_rect o, qvl_rect i) { return o.x0 <= i.x0 && o.y0 <= i.y0 && o.x1 >= i.x1 && o.y1 >= i.y1; };
    // Either rectangle may come first in the path: under the even-odd rule, the area between them
    // is filled in both orders.
    if (contains(r1, r2)) {
        *outer = r1;
        *inner = r2;
        return true;
    }
    if (contains(r2, r1)) {
        *outer = r2;
        *inner = r1;
        return true;
    }
    return false;
}

// ---- the eight operations ---------------------------------------------------

void tbl_fill_path(qvl_ctx* ctx, qvl_device* d, const qvl_path* path, int even_odd, qvl_matrix ctm,
                   const float* colour, float alpha) {
    BlDeviceImpl* dev = impl_of(d);
    dev->stats->fill_path++;
    // The path is walked even when the matrix turns out unusable, since the debug output below
    // prints its points.
    PathBuild b = build_path(ctx, path);
    const Packed p = pack_colour(colour, alpha);
    if (debug_ops()) {
        qvl_rect r = qvl_bound_path(ctx, path, nullptr, ctm);
        std::fprintf(stderr,
                     "[op d=%zu] fill_path dev=(%.4f,%.4f,%.4f,%.4f) eo=%d rgb=(%.2f,%.2f,%.2f) a=%.2f "
                     "ctm=[%.4f %.4f %.4f %.4f %.2f %.2f] pts:",
                     dev->clips.size(), r.x0, r.y0, r.x1, r.y1, even_odd, colour[0], colour[1], colour[2], alpha,
                     ctm.a, ctm.b, ctm.c, ctm.d, ctm.e, ctm.f);
        print_points(b, true);
        std::fputc('\n', stderr);
    }
    // The operation has been counted by now, but a matrix with NaN or infinity draws nothing.
    if (!finite_matrix(ctm)) return;
    cairo_t* cr = bl_target_context(dev);
    cairo_save(cr);
    cairo_new_path(cr);
    set_source(cr, p);
    qvl_rect outer, inner;
    // The strips overlap in the corners of the frame, so this way is open only to a fully opaque
    // colour; a translucent one would be painted twice there. Only even-odd fills are sure to
    // leave the inner rectangle empty.
    if (even_odd && p.a == 255 && frame_rects(b, &outer, &inner)) {
        // Four strips, top and bottom over the whole width, the sides over the
        // whole height.
        const double X0 = outer.x0, Y0 = outer.y0, X1 = outer.x1, Y1 = outer.y1;
        // With outer (0, 0, 10, 10) and inner (2, 3, 8, 9) the strips, as x, y, width, height, are
        // (0, 0, 10, 3), (0, 9, 10, 1), (0, 0, 2, 10) and (8, 0, 2, 10).
        const double x0 = inner.x0, y0 = inner.y0, x1 = inner.x1, y1 = inner.y1;
        const double strips[4][4] = {{X0, Y0, X1 - X0, y0 - Y0},
                                     {X0, y1, X1 - X0, Y1 - y1},
                                     {X0, Y0, x0 - X0, Y1 - Y0},
                                     {x1, Y0, X1 - x1, Y1 - Y0}};
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        for (const auto& s : strips) {
            // Leaves out sides where the two rectangles share an edge; the negated form turns away
            // NaN sizes too.
            if (!(s[2] > 0 && s[3] > 0)) continue;
            emit_rect(cr, s[0], s[1], s[2], s[3], ctm);
            cairo_fill(cr);
        }
    } else {
        cairo_set_fill_rule(cr, even_odd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
        emit_path(cr, b.path, ctm);
        cairo_fill(cr);
    }
    cairo_restore(cr);
}

// The first and last point of each open subpath with the direction into it, for
// caps drawn apart from the stroke.
struct SubpathEnd {
    // The position of an end and a direction along the path's travel. At a start the direction
    // points into the subpath, at an end it points out of it. It is not normalised.
    double x, y, dx, dy;
};
// Replays the commands while tracking the current point. The two lists grow together, so entry i
// of each belongs to the same open subpath.
void open_ends(const bl_path& p, std::vector<SubpathEnd>* starts, std::vector<SubpathEnd>* ends) {
    size_t k = 0;
    double sx = 0, sy = 0, cx = 0, cy = 0;
    bool open = false, have_dir = false;
    SubpathEnd start{}, last{};
    // Closes the books on one subpath. One that never moved anywhere has no direction and gives no
    // ends, so no caps are drawn for it.
    auto finish = [&]() {
        if (open && have_dir) {
            starts->push_back(start);
            ends->push_back(last);
        }
        open = false;
        have_dir = false;
    };
    auto segment = [&](double x1, double y1, double x2, double y2, double ex, double ey) {
        // x1, y1: the first control point (or end point of a line); x2, y2: the last.
        if (!have_dir) {
            // The tangent at the start is the way to the first control point. When that point
            // coincides with the start, the chord to the segment's end is used instead, as a zero
            // vector has no direction.
            double dx = x1 - cx, dy = y1 - cy;
            if (dx == 0 && dy == 0) dx = ex - cx, dy = ey - cy;
            if (dx != 0 || dy != 0) {
                start = {cx, cy, dx, dy};
                have_dir = true;
            }
        }
        // The tangent at the end comes from the last control point, with the same fallback to the
        // chord.
        double dx = ex - x2, dy = ey - y2;
        if (dx == 0 && dy == 0) dx = ex - cx, dy = ey - cy;
        // A segment of no length keeps the earlier end entry, so a repeated final point does not
        // wipe out the direction.
        if (dx != 0 || dy != 0) last = {ex, ey, dx, dy};
        cx = ex;
        cy = ey;
    };
    for (uint8_t cmd : p.cmds) {
        switch (cmd) {
        case BL_PATH_MOVE:
            // A move ends the subpath before it, which so far counts as open.
            finish();
            sx = cx = p.coords[k];
            sy = cy = p.coords[k + 1];
            open = true;
            k += 2;
            break;
        case BL_PATH_LINE:
            // For a line the current point stands in as the last control point, which makes both
            // tangents equal to the line's own direction.
            segment(p.coords[k], p.coords[k + 1], cx, cy, p.coords[k], p.coords[k + 1]);
            k += 2;
            break;
        case BL_PATH_CUBIC:
            segment(p.coords[k], p.coords[k + 1], p.coords[k + 2], p.coords[k + 3], p.coords[k + 4],
                    p.coords[k + 5]);
            k += 6;
            break;
        case BL_PATH_CLOSE:
            // A closed subpath has no caps.
            open = false;
            have_dir = false;
            // After a close the current point is back at the start of the subpath.
            cx = sx;
            cy = sy;
            break;
        default: break;
        }
    }
    // The last subpath has no move after it to end it.
    finish();
}

// A cap at each end: a short segment inside the stroke along the end's
// direction (about a device pixel, never longer than the end segment), stroked
// with the cap, adds exactly the cap's shape beyond the end point. cairo drops
// segments shorter than its fixed-point step, so it cannot be shorter.
void emit_caps(cairo_t* cr, const std::vector<SubpathEnd>& ends, bool at_start, qvl_matrix ctm) {
    // All the short segments go into one path and are stroked together by the caller, one subpath
    // per end.
    bl_path p;
    const double expansion = qvl_matrix_max_expansion(ctm);
    for (const SubpathEnd& e : ends) {
        double len = std::hypot(e.dx, e.dy);
        // Without a length or a scale there is nothing to divide by, so the end is passed over.
        if (!(len > 0) || !(expansion > 0)) continue;
        // One device pixel expressed in user units. At an expansion of 2 and a length of 10 the
        // step is 0.5; with a length of 0.2 it stays 0.2.
        const double step = std::min(len, 1.0 / expansion);
        double ux = e.dx / len * step, uy = e.dy / len * step;
        // The segment lies on the inner side of the end point: it runs forward from a start and
        // arrives from behind at an end.
        if (at_start) {
            bl_path_move_to(&p, e.x, e.y);
            bl_path_line_to(&p, e.x + ux, e.y + uy);
        } else {
            bl_path_move_to(&p, e.x - ux, e.y - uy);
            bl_path_line_to(&p, e.x, e.y);
        }
    }
    emit_path(cr, p, ctm);
}

// Turns dashes into geometry first, then strokes once when both ends use the same cap, or in a
// group of up to three strokes when they differ. The path is placed in device space while only the
// pen carries the matrix.
void tbl_stroke_path(qvl_ctx* ctx, qvl_device* d, const qvl_path* path, const qvl_stroke_state* stroke,
                     qvl_matrix ctm, const float* colour, float alpha) {
    BlDeviceImpl* dev = impl_of(d);
    dev->stats->stroke_path++;
    const qvl_stroke_state* st = stroke ? stroke : &qvl_default_stroke_state;
    PathBuild b = build_path(ctx, path);
    if (debug_ops()) {
        qvl_rect r = qvl_bound_path(ctx, path, st, ctm);
        std::fprintf(stderr,
                     "[op d=%zu] stroke_path dev=(%.1f,%.1f,%.1f,%.1f) lw=%.3f ctm=[%.3f %.3f %.3f %.3f %.1f %.1f] "
                     "dash_len=%d phase=%.4f",
                     dev->clips.size(), r.x0, r.y0, r.x1, r.y1, st->linewidth, ctm.a, ctm.b, ctm.c, ctm.d, ctm.e,
                     ctm.f, st->dash_len, st->dash_phase);
        for (int i = 0; i < std::min<int>(st->dash_len, 8); i++) std::fprintf(stderr, " d[%d]=%.4f", i, st->dash_list[i]);
        std::fprintf(stderr, " nm=%d nl=%d nc=%d rgb=(%.2f,%.2f,%.2f)\n", b.moves, b.lines, b.curves, colour[0],
                     colour[1], colour[2]);
    }
    // Dashing.
    bool dashed = false;
    // Holds the count within the size of the dash array, whatever the stroke state says.
    const int n = std::clamp<int32_t>(st->dash_len, 0, QVL_MAX_DASHES);
    if (n > 0) {
        bool negative = false;
        double sum = 0;
        for (int i = 0; i < n; i++) {
            // One negative length makes the whole pattern invalid, and the line is then drawn
            // solid.
            if (st->dash_list[i] < 0) negative = true;
            sum += st->dash_list[i];
        }
        if (!negative) {
            if (sum == 0) return;  // all gaps of no length: nothing is drawn
            // A pattern whose full period covers less than half a device pixel is drawn solid, as
            // its dashes could not be told apart. A period of 4 at an expansion of 0.1 covers 0.4
            // pixel and is solid; at 0.2 it covers 0.8 and is dashed.
            if (sum >= 0.01 && qvl_matrix_max_expansion(ctm) * sum >= 0.5) dashed = true;
        }
    }
    // cairo_transform with a singular matrix puts the context into an error state that lasts,
    // which would lose the rest of the page and not just this stroke.
    if (!invertible(ctm)) return;
    const bl_path* geometry = &b.path;
    bl_path dashes;
    if (dashed) {
        // The dashes come back as open subpaths still in user space, so the matrix is applied to
        // them later exactly as to the plain path.
        expand_dashes(ctx, path, st, ctm, &dashes);
        geometry = &dashes;
    }
    // Once dashed, each end is an end of a dash, so the dash cap replaces both line caps. The two
    // are then equal and the single stroke below is taken.
    const int32_t start_cap = dashed ? st->dash_cap : st->start_cap;
    const int32_t end_cap = dashed ? st->dash_cap : st->end_cap;
    const Packed p = pack_colour(colour, alpha);
    cairo_t* cr = bl_target_context(dev);
    // Only the linear part of the matrix shapes the pen; the offset is already in the path's
    // points.
    const cairo_matrix_t pen = {ctm.a, ctm.b, ctm.c, ctm.d, 0, 0};
    // The order matters: the path is added before the pen matrix is applied, so its device
    // coordinates are not transformed again. Cairo's save and restore leave the current path
    // alone, and cairo_stroke clears it.
    auto stroke_with = [&](cairo_line_cap_t cap, auto&& add_path) {
        cairo_new_path(cr);
        add_path();
        cairo_save(cr);
        cairo_transform(cr, &pen);
        cairo_set_line_width(cr, st->linewidth);
        cairo_set_line_cap(cr, cap);
        cairo_set_line_join(cr, join_of(st->linejoin));
        cairo_set_miter_limit(cr, st->miterlimit);
        cairo_stroke(cr);
        cairo_restore(cr);
    };
    cairo_save(cr);
    // Compares the mapped caps, so two different unknown values still count as the same butt cap.
    if (cap_of(start_cap) == cap_of(end_cap)) {
        set_source(cr, p);
        stroke_with(cap_of(start_cap), [&] { emit_path(cr, *geometry, ctm); });
    } else {
        // cairo has one cap per stroke: stroke with butt ends, then add each end's
        // own cap, all in one group so that overlaps are not painted twice.
        std::vector<SubpathEnd> starts, ends;
        open_ends(*geometry, &starts, &ends);
        cairo_push_group(cr);
        // The group is painted opaque and alpha is applied once, when the finished group is
        // painted below.
        cairo_set_source_rgb(cr, p.r / 255.0, p.g / 255.0, p.b / 255.0);
        stroke_with(CAIRO_LINE_CAP_BUTT, [&] { emit_path(cr, *geometry, ctm); });
        if (cap_of(start_cap) != CAIRO_LINE_CAP_BUTT)
            stroke_with(cap_of(start_cap), [&] { emit_caps(cr, starts, true, ctm); });
        if (cap_of(end_cap) != CAIRO_LINE_CAP_BUTT)
            stroke_with(cap_of(end_cap), [&] { emit_caps(cr, ends, false, ctm); });
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, p.a / 255.0);
    }
    cairo_restore(cr);
}

// Integer device rectangle of a float one: floor and ceil, clamped; an inverted
// one gives the empty (0, 0, -1, -1).
void int_rect(double x0, double y0, double x1, double y1, int32_t out[4]) {
    // NaN counts as inverted here, so it never reaches the integer conversion. For a valid case,
    // (1.2, 2, 3.1, 4) grows outward to (1, 2, 4, 4).
    if (x1 < x0 || y1 < y0 || std::isnan(x0) || std::isnan(y0) || std::isnan(x1) || std::isnan(y1)) {
        out[0] = 0;
        out[1] = 0;
        out[2] = -1;
        out[3] = -1;
        return;
    }
    // Bounds the value before the cast, since converting a double outside the range of int32_t is
    // undefined.
    auto c = [](double v) { return int32_t(std::clamp(v, -16777216.0, 16777216.0)); };
    out[0] = c(std::floor(x0));
    out[1] = c(std::floor(y0));
    out[2] = c(std::ceil(x1));
    out[3] = c(std::ceil(y1));
}

// The result may be inverted when the two do not meet. It is left so, and users test x0 < x1 and
// y0 < y1 before relying on it.
void intersect_bounds(const int32_t a[4], const int32_t b[4], int32_t out[4]) {
    out[0] = std::max(a[0], b[0]);
    out[1] = std::max(a[1], b[1]);
    out[2] = std::min(a[2], b[2]);
    out[3] = std::min(a[3], b[3]);
}

// The rectangle of a rectangle clip, when the path is one and the matrix keeps
// it axis-aligned.
bool clip_rect(const PathBuild& b, qvl_matrix ctm, qvl_rect* r) {
    if (b.curves != 0) return false;
    if (b.recorded < 4 || b.recorded > PATH_BUILD_POINTS || b.kinds[0] != 1) return false;
    // Index of the first move after the opening one, or the number of points when there is none:
    // the end of the first subpath.
    int further = b.recorded;
    for (int i = 1; i < b.recorded; i++)
        if (b.kinds[i] == 1) {
            further = i;
            break;
        }
    // Trailing moves draw nothing and are allowed, but any line after them would add a second
    // shape.
    for (int i = further; i < b.recorded; i++)
        if (b.kinds[i] != 1) return false;
    // Four corners, or five points with the last back on the first, as in the frame test.
    if (further != 4 && !(further == 5 && same_point(b.points[4], b.points[0]))) return false;
    if (!pts_rect(&b, 0, further, r)) return false;
    // Rotations and skews go to the layer clip, quarter turns among them, since they have nonzero
    // b and c.
    return ctm.b == 0 && ctm.c == 0;
}

// Pushes exactly one entry on either way through, which is what lets each pop undo one clip.
// Upright rectangles become a plain cairo clip; other shapes get a layer that is drawn on
// separately and merged through a coverage mask at the pop.
void tbl_clip_path(qvl_ctx* ctx, qvl_device* d, const qvl_path* path, int even_odd, qvl_matrix ctm,
                   qvl_rect scissor) {
    BlDeviceImpl* dev = impl_of(d);
    PathBuild b = build_path(ctx, path);
    int32_t current[4];
    current_bounds_of(dev, current);
    // Taken before the new entry is pushed, so a rectangle clip is set on the context that is
    // current now.
    cairo_t* cr = bl_target_context(dev);
    qvl_rect r;
    if (finite_matrix(ctm) && clip_rect(b, ctm, &r)) {
        int32_t ir[4];
        // An infinite rectangle skips the matrix, which has no meaning for it.
        if (qvl_is_infinite_rect(r)) {
            ir[0] = INT32_MIN;
            ir[1] = INT32_MIN;
            ir[2] = 2147483520;
            ir[3] = 2147483520;
        } else {
            // A negative scale swaps the edges. With a = -2, e = 100 and x from 10 to 20, x0 is
            // 100 - 40 = 60 and x1 is 100 - 20 = 80, so the result stays in order.
            double x0 = ctm.e + double(ctm.a) * (ctm.a < 0 ? r.x1 : r.x0);
            double x1 = ctm.e + double(ctm.a) * (ctm.a < 0 ? r.x0 : r.x1);
            double y0 = ctm.f + double(ctm.d) * (ctm.d < 0 ? r.y1 : r.y0);
            double y1 = ctm.f + double(ctm.d) * (ctm.d < 0 ? r.y0 : r.y1);
            if (debug_ops())
                std::fprintf(stderr, "[op d=%zu] clip_path RECT dev=(%.1f,%.1f,%.1f,%.1f)", dev->clips.size(), x0, y0,
                             x1, y1);
            int_rect(x0, y0, x1, y1, ir);
        }
        if (debug_ops()) std::fprintf(stderr, " ir=(%d,%d,%d,%d)\n", ir[0], ir[1], ir[2], ir[3]);
        auto* e = new ClipEntry{};
        e->kind = BL_CLIP_RECT;
        // Our own bounds need the intersection spelled out because glyphs are blended without
        // cairo; cairo intersects its clip with the enclosing one by itself.
        intersect_bounds(ir, current, e->bounds);
        dev->clips.push_back(e);
        // This save stays open on purpose. The matching restore comes when the clip is popped, or
        // in close if it is still open then.
        cairo_save(cr);
        cairo_new_path(cr);
        // An empty rectangle, (0, 0, -1, -1), becomes the one pixel above and left of the origin.
        // That lies outside the page, so nothing drawn under this clip shows.
        const double cx0 = clamp_coord(ir[0]), cy0 = clamp_coord(ir[1]);
        cairo_rectangle(cr, cx0, cy0, clamp_coord(ir[2]) - cx0, clamp_coord(ir[3]) - cy0);
        cairo_clip(cr);
        dev->stats->rect_clips++;
        return;
    }

    // Layer clip.
    qvl_rect fb = qvl_bound_path(ctx, path, nullptr, ctm);
    // The scissor can only shrink the layer, which saves memory and has no part in the shape of
    // the mask.
    if (!qvl_is_infinite_rect(scissor)) {
        if (qvl_is_infinite_rect(fb))
            fb = scissor;
        else
            fb = {std::max(fb.x0, scissor.x0), std::max(fb.y0, scissor.y0), std::min(fb.x1, scissor.x1),
                  std::min(fb.y1, scissor.y1)};
    }
    int32_t area[4];
    if (!qvl_is_infinite_rect(fb)) {
        int32_t ir[4];
        int_rect(fb.x0, fb.y0, fb.x1, fb.y1, ir);
        intersect_bounds(ir, current, area);
    } else {
        std::memcpy(area, current, sizeof area);
    }
    auto* e = new ClipEntry{};
    e->kind = BL_CLIP_LAYER;
    // The layer covers just the area that can still be seen, so its origin is usually not the
    // page's.
    if (area[0] < area[2] && area[1] < area[3]) {
        e->x0 = area[0];
        e->y0 = area[1];
        e->w = area[2] - area[0];
        e->h = area[3] - area[1];
        std::memcpy(e->bounds, area, sizeof area);
    } else {
        // Nothing can show through, but an entry is still needed for the pop. One-pixel surfaces
        // give the drawing calls a working context, and the pop throws the result away.
        e->degenerate = 1;
        e->w = 1;
        e->h = 1;
    }
    if (debug_ops()) {
        std::fprintf(stderr,
                     "[op d=%zu] clip_path LAYER bbox=(%d,%d %dx%d) deg=%d fbound=(%.2f,%.2f,%.2f,%.2f) "
                     "sc=(%.1f,%.1f,%.1f,%.1f) nm=%d nl=%d nc=%d npts=%d pts:",
                     dev->clips.size(), e->x0, e->y0, e->w, e->h, e->degenerate, fb.x0, fb.y0, fb.x1, fb.y1,
                     scissor.x0, scissor.y0, scissor.x1, scissor.y1, b.moves, b.lines, b.curves, b.recorded);
        print_points(b, false);
        std::fputc('\n', stderr);
    }
    // The mask: the clip path's coverage over the layer.
    e->mask = cairo_image_surface_create(CAIRO_FORMAT_A8, e->w, e->h);
    // A new image surface is all zero, so with an unusable matrix the mask stays empty and the
    // clip hides everything under it.
    if (finite_matrix(ctm)) {
        cairo_t* m = cairo_create(e->mask);
        // Shifts page coordinates so that the layer's top left corner falls on pixel (0, 0) of the
        // mask.
        cairo_translate(m, -e->x0, -e->y0);
        cairo_set_fill_rule(m, even_odd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
        emit_path(m, b.path, ctm);
        cairo_set_source_rgba(m, 1, 1, 1, 1);
        cairo_fill(m);
        // Only noted here; close raises the error after the page has been drawn.
        if (cairo_status(m) != CAIRO_STATUS_SUCCESS) dev->failed = true;
        cairo_destroy(m);
    }
    // The layer: transparent, drawn in device coordinates.
    e->layer = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, e->w, e->h);
    // The address and stride are kept so text can be written straight into the layer. They are
    // taken only from a surface that was really created.
    if (cairo_surface_status(e->layer) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(e->layer);
        e->pixels = cairo_image_surface_get_data(e->layer);
        e->stride = cairo_image_surface_get_stride(e->layer);
    }
    // The same shift as for the mask lets every operation go on using page coordinates, without
    // knowing which surface it draws on.
    e->layer_context = cairo_create(e->layer);
    cairo_translate(e->layer_context, -e->x0, -e->y0);
    dev->clips.push_back(e);
    dev->stats->layer_clips++;
}

// Releases the context before the surfaces. After end_layer the context is already null, which
// avoids destroying it twice.
void free_entry(ClipEntry* e) {
    if (e->layer_context) cairo_destroy(e->layer_context);
    if (e->layer) cairo_surface_destroy(e->layer);
    if (e->mask) cairo_surface_destroy(e->mask);
    delete e;
}

// The context's status has to be read before it is destroyed, or a drawing error in the layer
// would go unnoticed. The flush makes the finished pixels ready to be read as a source.
void end_layer(BlDeviceImpl* dev, ClipEntry* e) {
    if (cairo_status(e->layer_context) != CAIRO_STATUS_SUCCESS) dev->failed = true;
    cairo_destroy(e->layer_context);
    e->layer_context = nullptr;
    cairo_surface_flush(e->layer);
}

void tbl_pop_clip(qvl_ctx*, qvl_device* d) {
    BlDeviceImpl* dev = impl_of(d);
    if (debug_ops())
        std::fprintf(stderr, "[op d=%zu] pop_clip kind=%d\n", dev->clips.size(),
                     dev->clips.empty() ? -1 : dev->clips.back()->kind);
    // A pop without a clip is ignored.
    if (dev->clips.empty()) return;
    ClipEntry* e = dev->clips.back();
    // The entry must leave the stack before the context is looked up, so that a layer is merged
    // into the surface around it and not into itself.
    dev->clips.pop_back();
    cairo_t* cr = bl_target_context(dev);
    if (e->kind == BL_CLIP_LAYER) {
        end_layer(dev, e);
        if (!e->degenerate) {
            cairo_save(cr);
            cairo_pattern_t* pattern = cairo_pattern_create_for_surface(e->layer);
            cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
            cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
            cairo_matrix_t to_layer;
            // A pattern matrix leads from the destination to the source, hence the minus signs:
            // with x0 = 40, page column 42 reads layer column 2.
            cairo_matrix_init_translate(&to_layer, -e->x0, -e->y0);
            cairo_pattern_set_matrix(pattern, &to_layer);
            cairo_set_source(cr, pattern);
            // Paints the layer through the clip path's coverage. Clipping thus happens once for
            // all the drawing inside, and soft edges are not applied again for each operation.
            cairo_mask_surface(cr, e->mask, e->x0, e->y0);
            cairo_pattern_destroy(pattern);
            cairo_restore(cr);
        }
    } else {
        // Undoes the save made when the rectangle clip was pushed, on the same context.
        cairo_restore(cr);
    }
    free_entry(e);
}

void tbl_fill_image(qvl_ctx* ctx, qvl_device* d, qvl_image* image, qvl_matrix ctm, float alpha) {
    fill_image_core(ctx, impl_of(d), image, ctm, alpha);
}

// ---- text -------------------------------------------------------------------

struct Placement {
    // Points into the memo, so the memo has to outlive the placements and keep its entries in
    // place while more glyphs are added.
    const GlyphBitmap* glyph;
    int32_t x, y;
};

// Renders one glyph's coverage; an empty result when FreeType gives nothing usable.
GlyphBitmap render_glyph(FT_Face face, int32_t gid, const FT_Matrix& matrix, int phase) {
    // Starts out marked empty; each early return hands back this value.
    GlyphBitmap g{nullptr, 0, 0, 1};
    FT_Matrix m = matrix;
    // FreeType offsets are in 1/64 pixel, so a phase step of 16 is a quarter pixel: phase 3 shifts
    // by 48/64 = 0.75.
    FT_Vector delta = {16 * phase, 0};
    FT_Set_Transform(face, &m, &delta);
    // Hinting would bend outlines that are transformed afterwards, and embedded bitmaps do not
    // follow the transform, so both are switched off.
    if (FT_Load_Glyph(face, FT_UInt(gid), FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return g;
    if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) return g;
    const FT_Bitmap& bm = face->glyph->bitmap;
    // A space has no pixels and ends here. The copy below relies on one coverage byte per pixel.
    if (bm.width == 0 || bm.rows == 0 || bm.pixel_mode != FT_PIXEL_MODE_GRAY) return g;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, int(bm.width), int(bm.rows));
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return g;
    }
    cairo_surface_flush(s);
    uint8_t* dst = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    // Rows are copied one at a time because FreeType and cairo may pad them to different lengths.
    for (unsigned r = 0; r < bm.rows; r++) {
        const uint8_t* src = bm.pitch >= 0 ? bm.buffer + ptrdiff_t(r) * bm.pitch
                                           : bm.buffer + ptrdiff_t(bm.rows - 1 - r) * -bm.pitch;
        std::memcpy(dst + ptrdiff_t(r) * stride, src, bm.width);
    }
    cairo_surface_mark_dirty(s);
    // The top is measured upward from the baseline, so the caller subtracts it from the row.
    g = {s, face->glyph->bitmap_left, face->glyph->bitmap_top, 0};
    return g;
}

inline uint32_t mix255(uint32_t x) { return (x + (x >> 8)) >> 8; }

// Blends coverage into 32-bit pixels: each channel becomes
// (src * e + dst * (255 - e)) / 255, rounded, with e the coverage scaled by alpha.
void blend_glyph_scalar(uint8_t* dst, ptrdiff_t dst_stride, const uint8_t* cov, ptrdiff_t cov_stride, int cols,
                        int rows, uint32_t colour, uint32_t alpha) {
    // Red and blue share one word, alpha and green another, each value with 16 bits of room, so
    // one multiplication serves two channels.
    const uint32_t src_rb = colour & 0x00FF00FF, src_ag = (colour >> 8) & 0x00FF00FF;
    for (int r = 0; r < rows; r++) {
        uint32_t* px = reinterpret_cast<uint32_t*>(dst + r * dst_stride);
        const uint8_t* c = cov + r * cov_stride;
        int col = 0;
        while (col < cols) {
            // Looks at eight coverage bytes at once: a run of zeros is skipped, and a solid run in
            // an opaque colour is stored without blending. memcpy reads them without any alignment
            // requirement.
            if (cols - col >= 8) {
                uint64_t block;
                std::memcpy(&block, c + col, 8);
                if (block == 0) {
                    col += 8;
                    continue;
                }
                if (alpha == 255 && block == ~uint64_t(0)) {
                    for (int k = 0; k < 8; k++) px[col + k] = colour;
                    col += 8;
                    continue;
                }
            }
            // Handles one mixed block or the remaining tail, then returns to the test of whole
            // blocks.
            const int end = cols - col >= 8 ? col + 8 : cols;
            for (; col < end; col++) {
                uint32_t e = c[col];
                // Scales coverage by alpha, divided by 255 with rounding: alpha 128 and coverage
                // 255 give t = 32640, then (32640 + 128 + 128) >> 8 = 128.
                if (alpha < 255) {
                    uint32_t t = alpha * e;
                    e = (t + ((t + 128) >> 8) + 128) >> 8;
                }
                if (e == 0) continue;
                const uint32_t d = px[col];
                const uint32_t ie = 255 - e;
                // The largest sum in a half is 255 * 255 + 128 = 65153, which still fits in 16
                // bits, so nothing carries into the neighbouring channel.
                uint32_t rb = src_rb * e + (d & 0x00FF00FF) * ie + 0x00800080;
                uint32_t ag = src_ag * e + ((d >> 8) & 0x00FF00FF) * ie + 0x00800080;
                // Adding the value's own high byte before the shift turns division by 256 into
                // division by 255. Source 200 over 100 at e = 128 gives 38300 + 128 = 38428, then
                // (38428 + 150) >> 8 = 150.
                rb = ((rb + ((rb >> 8) & 0x00FF00FF)) >> 8) & 0x00FF00FF;
                ag = ((ag + ((ag >> 8) & 0x00FF00FF)) >> 8) & 0x00FF00FF;
                px[col] = rb | (ag << 8);
            }
        }
    }
}

// Works in two passes: first every glyph is found in the memo or rendered and its position noted,
// then all of them are blended into the innermost surface.
void tbl_fill_text(qvl_ctx* ctx, qvl_device* d, const qvl_text* text, qvl_matrix ctm, const float* colour,
                   float alpha) {
    BlDeviceImpl* dev = impl_of(d);
    dev->stats->fill_text++;
    const Packed p = pack_colour(colour, alpha);
    GlyphMemo local;  // only when the device has no memo
    GlyphMemo* memo = dev->memo ? dev->memo : &local;
    std::vector<Placement> placements;
    for (const qvl_text_span* span = text->head; span; span = span->next) {
        // A font without a FreeType face cannot be drawn. The flag makes render_band give up the
        // page instead of showing it with text missing.
        FT_Face face = qvl_font_ft_face(ctx, span->font);
        if (!face) {
            dev->stats->excluded = 1;
            continue;
        }
        // The span's matrix followed by the page's; the offset is left out because each glyph
        // brings its own position.
        const double Ma = double(span->a) * ctm.a + double(span->b) * ctm.c;
        const double Mb = double(span->a) * ctm.b + double(span->b) * ctm.d;
        const double Mc = double(span->c) * ctm.a + double(span->d) * ctm.c;
        const double Md = double(span->c) * ctm.b + double(span->d) * ctm.d;
        if (!std::isfinite(Ma) || !std::isfinite(Mb) || !std::isfinite(Mc) || !std::isfinite(Md)) continue;
        // The face is set to 64 pixels per em below, so the scale is divided by 64 before going to
        // 16.16 fixed point: a size of 12 gives 0.1875, or 12288.
        auto fixed = [](double v) { return FT_Fixed(std::clamp(v / 64.0 * 65536.0, -2147483647.0, 2147483647.0)); };
        // FreeType's y axis points up and the page's points down, hence the negated second row.
        const FT_Matrix matrix = {fixed(Ma), fixed(Mc), fixed(-Mb), fixed(-Md)};
        // 4096 is in 1/64 points, so 64 points, which at 72 dpi are 64 pixels.
        if (FT_Set_Char_Size(face, 4096, 4096, 72, 72) != 0) continue;
        // The key holds the matrix in whole steps of 1/65536, so glyphs can be matched by
        // comparing integers.
        auto key16 = [](double v) { return int32_t(std::clamp(v * 65536.0, -2147483647.0, 2147483647.0)); };
        for (int32_t i = 0; i < span->len; i++) {
            const qvl_text_item& it = span->items[i];
            if (it.gid < 0) continue;
            const double x = it.x * double(ctm.a) + it.y * double(ctm.c) + ctm.e;
            const double y = it.x * double(ctm.b) + it.y * double(ctm.d) + ctm.f;
            // The limit also keeps the later conversions to int32_t in range.
            if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > BL_COORD_LIMIT ||
                std::fabs(y) > BL_COORD_LIMIT)
                continue;
            // Picks the quarter of the pixel the origin falls in: x = 10.6 gives 2.4, so phase 2.
            // The remainder catches a tiny negative x, whose fraction can round up to 1 and would
            // give phase 4.
            int phase = int(4 * (x - std::floor(x))) % 4;
            if (debug_ops())
                std::fprintf(stderr, "[glyph] gid=%d p=(%.4f,%.4f) sub=(%d,%d) g=[%.4f %.4f %.4f %.4f]\n", it.gid, x,
                             y, phase, 0, Ma, Mb, Mc, Md);
            GlyphKey key{face, it.gid, {key16(Ma), key16(Mb), key16(Mc), key16(Md)}, phase, 0};
            auto found = memo->glyphs.find(key);
            // Empty results are stored as well, so a blank or failing glyph is tried only once for
            // its key.
            if (found == memo->glyphs.end())
                found = memo->glyphs.emplace(key, render_glyph(face, it.gid, matrix, phase)).first;
            const GlyphBitmap& g = found->second;
            if (g.empty) continue;
            // Origins are truncated to the pixel on both axes (horizontally after the
            // quarter-pixel phase), as pdftoppm places glyphs: rounding the baseline
            // to the nearest row instead put dense text pages 3.8/255 apart from it
            // on average, truncating 0.2/255.
            placements.push_back({&g, int32_t(std::floor(x)) + g.left, int32_t(std::floor(y)) - g.top});
        }
        // The face belongs to the font and is shared, so the transform set while rendering must
        // not stay on it.
        FT_Set_Transform(face, nullptr, nullptr);
    }
    int32_t bounds[4];
    current_bounds_of(dev, bounds);
    if (placements.empty() || !(bounds[0] < bounds[2] && bounds[1] < bounds[3])) return;

    // The destination: the innermost layer's pixels, else the target's.
    uint8_t* pixels = dev->pixels;
    ptrdiff_t stride = dev->stride;
    int32_t dx0 = 0, dy0 = 0, dw = dev->target->width, dh = dev->target->height;
    cairo_surface_t* surface = dev->target->image;
    // Rectangle clips are passed over because they have no pixels of their own; their limits are
    // already in bounds.
    for (auto it = dev->clips.rbegin(); it != dev->clips.rend(); ++it) {
        if ((*it)->kind != BL_CLIP_LAYER) continue;
        pixels = (*it)->pixels;
        stride = (*it)->stride;
        dx0 = (*it)->x0;
        dy0 = (*it)->y0;
        dw = (*it)->w;
        dh = (*it)->h;
        surface = (*it)->layer;
        break;
    }
    // The alpha byte is full, and the colour's real alpha goes in through the coverage. On a
    // transparent layer this yields the premultiplied pixels that cairo expects.
    const uint32_t opaque = 0xFF000000u | uint32_t(p.r) << 16 | uint32_t(p.g) << 8 | p.b;
    if (pixels) {
        // Pending cairo drawing must land before ours, and cairo must know the
        // pixels changed.
        cairo_surface_flush(surface);
        // Cairo's clip has no effect on direct writes, so the clip bounds and the surface's own
        // extent are applied here by hand.
        const int32_t cx0 = std::max(bounds[0], dx0), cy0 = std::max(bounds[1], dy0);
        const int32_t cx1 = std::min(bounds[2], dx0 + dw), cy1 = std::min(bounds[3], dy0 + dh);
        for (const Placement& pl : placements) {
            const int gw = cairo_image_surface_get_width(pl.glyph->image);
            const int gh = cairo_image_surface_get_height(pl.glyph->image);
            // The part of the glyph inside that area, in glyph coordinates. A glyph at x = -3 with
            // cx0 = 0 starts at its column 3.
            const int c0 = std::max(0, cx0 - pl.x), c1 = std::min(gw, cx1 - pl.x);
            const int r0 = std::max(0, cy0 - pl.y), r1 = std::min(gh, cy1 - pl.y);
            if (c0 >= c1 || r0 >= r1) continue;
            const int cstride = cairo_image_surface_get_stride(pl.glyph->image);
            const uint8_t* cov = cairo_image_surface_get_data(pl.glyph->image) + ptrdiff_t(r0) * cstride + c0;
            uint8_t* dst = pixels + ptrdiff_t(pl.y + r0 - dy0) * stride + ptrdiff_t(pl.x + c0 - dx0) * 4;
            blend_glyph_scalar(dst, stride, cov, cstride, c1 - c0, r1 - r0, opaque, p.a);
        }
        cairo_surface_mark_dirty(surface);
        return;
    }
    // No pixel address: one mask fill of the summed coverage through the context.
    int32_t ux0 = INT32_MAX, uy0 = INT32_MAX, ux1 = INT32_MIN, uy1 = INT32_MIN;
    for (const Placement& pl : placements) {
        ux0 = std::min(ux0, pl.x);
        uy0 = std::min(uy0, pl.y);
        ux1 = std::max(ux1, pl.x + cairo_image_surface_get_width(pl.glyph->image));
        uy1 = std::max(uy1, pl.y + cairo_image_surface_get_height(pl.glyph->image));
    }
    // Cut to the page, which bounds the size of the mask however far the glyphs reach.
    ux0 = std::max(ux0, 0);
    uy0 = std::max(uy0, 0);
    ux1 = std::min(ux1, dev->target->width);
    uy1 = std::min(uy1, dev->target->height);
    if (ux0 >= ux1 || uy0 >= uy1) return;
    const int w = ux1 - ux0, h = uy1 - uy0;
    // Cairo accepts caller-owned image data only with a stride that suits its alignment rules.
    const int mstride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, w);
    dev->scratch.assign(size_t(mstride) * size_t(h), 0);
    for (const Placement& pl : placements) {
        const int gw = cairo_image_surface_get_width(pl.glyph->image);
        const int gh = cairo_image_surface_get_height(pl.glyph->image);
        const int cstride = cairo_image_surface_get_stride(pl.glyph->image);
        const uint8_t* cov = cairo_image_surface_get_data(pl.glyph->image);
        for (int r = std::max(0, uy0 - pl.y); r < std::min(gh, uy1 - pl.y); r++)
            for (int c = std::max(0, ux0 - pl.x); c < std::min(gw, ux1 - pl.x); c++) {
                uint8_t& m = dev->scratch[size_t(pl.y + r - uy0) * mstride + size_t(pl.x + c - ux0)];
                // Where glyphs overlap the sum is held at 255 instead of wrapping round to a low
                // value.
                m = uint8_t(std::min(255, m + cov[ptrdiff_t(r) * cstride + c]));
            }
    }
    // The surface borrows the scratch buffer without copying it, so the buffer must not change
    // size until the mask is destroyed.
    cairo_surface_t* mask = cairo_image_surface_create_for_data(dev->scratch.data(), CAIRO_FORMAT_A8, w, h, mstride);
    cairo_t* cr = bl_target_context(dev);
    cairo_save(cr);
    set_source(cr, p);
    cairo_mask_surface(cr, mask, ux0, uy0);
    cairo_restore(cr);
    cairo_surface_destroy(mask);
}

void tbl_close(qvl_ctx* ctx, qvl_device* d) {
    BlDeviceImpl* dev = impl_of(d);
    // Clips left open: their drawing is discarded.
    while (!dev->clips.empty()) {
        // Innermost first, and taken off the stack before the lookup, so that each restore reaches
        // the context its save was made on.
        ClipEntry* e = dev->clips.back();
        dev->clips.pop_back();
        if (e->kind == BL_CLIP_LAYER)
            end_layer(dev, e);
        else
            cairo_restore(bl_target_context(dev));
        free_entry(e);
    }
    cairo_surface_flush(dev->target->image);
    // An error in a cairo context sticks, so this one check covers all the earlier drawing on the
    // page.
    const cairo_status_t status = cairo_status(dev->context);
    if (status != CAIRO_STATUS_SUCCESS) qvl_throw(ctx, QVL_ERR_FILE, "cairo: %s", cairo_status_to_string(status));
    if (dev->failed) qvl_throw(ctx, QVL_ERR_FILE, "cairo: a clip layer could not be drawn");
}

// Also runs after a failed render, when clips may still be open. The target, memo, cache and
// statistics belong to the caller and are left alone.
void tbl_drop(qvl_ctx*, qvl_device* d) {
    BlDeviceImpl* dev = impl_of(d);
    for (ClipEntry* e : dev->clips) free_entry(e);
    if (dev->context) cairo_destroy(dev->context);
    delete dev;
}

// Pixels drawn around a band beyond the ones it keeps: cairo's coverage at the
// very edge of an image can differ by a few levels from the same pixel drawn
// inside one, so a band keeps only pixels at least this far from its image's
// edges (except at the page's own edges).
constexpr int kBandMargin = 2;

// A page-sized surface comes from a fresh mapping, and touching its pages for the
// first time costs more than drawing a page of text (at 300 dpi, tens of
// milliseconds a page). One surface of a usual size is kept per thread for the
// next render of the same size; huge ones are never kept.
constexpr size_t kSpareTargetBytes = size_t(64) << 20;

// Owns its surface and frees it when the thread ends.
struct SpareTarget {
    BlTarget* target = nullptr;
    ~SpareTarget() { spike_target_free(target); }
};
thread_local SpareTarget spare_target;

// The caller becomes the owner. A reused surface still holds the last picture, which does no harm
// because creating a device on it paints it white.
BlTarget* take_target(int w, int h) {
    BlTarget* t = spare_target.target;
    if (t && t->width == w && t->height == h) {
        // Emptying the slot keeps the same surface from being handed out twice.
        spare_target.target = nullptr;
        return t;
    }
    return spike_target_new(w, h);
}

// Takes ownership back. The limit is 64 MiB at 4 bytes a pixel, so 4096 by 4096 is just small
// enough to be kept.
void give_back_target(BlTarget* t) {
    if (!t) return;
    if (size_t(t->width) * size_t(t->height) * 4 > kSpareTargetBytes) return spike_target_free(t);
    // The newest surface replaces the older spare, so a change of page size is followed after one
    // render.
    spike_target_free(spare_target.target);
    spare_target.target = t;
}

// One band of the page: rows [y, y + h) and columns [x, x + w) of the whole.
bool render_band(qvl_ctx* ctx, qvl_display_list* list, qvl_matrix ctm, int page_w, int page_h, int x, int y, int w,
                 int h, unsigned char* data, ptrdiff_t stride, int bgr, qvl_rect scissor, GlyphMemo* memo) {
    // Margins shrink to nothing at the page's own edges. On a page 1000 wide, a band at x = 400
    // with width 300 is drawn from 398 to 702, 304 columns in all.
    const int ml = std::min(kBandMargin, x), mt = std::min(kBandMargin, y);
    const int mr = std::min(kBandMargin, page_w - (x + w)), mb = std::min(kBandMargin, page_h - (y + h));
    // The rectangle to keep is saved before x, y, w and h are widened to the area drawn.
    const int keep_x = x, keep_y = y, keep_w = w, keep_h = h;
    x -= ml;
    y -= mt;
    w += ml + mr;
    h += mt + mb;
    BlTarget* target = take_target(w, h);
    if (!target) return false;
    ImgCache* cache = spike_imgcache_new(ctx);
    BlStats stats{};
    qvl_device* device = nullptr;
    bool caught = false;
    std::string message;
    // Moves the band's top left corner to the origin of its surface; scale and rotation stay as
    // they are.
    const qvl_matrix band_ctm = {ctm.a, ctm.b, ctm.c, ctm.d, ctm.e - float(x), ctm.f - float(y)};
    qvl_rect band_scissor = {0, 0, float(w), float(h)};
    // The caller's scissor is in page coordinates, so it is shifted in the same way before being
    // intersected with the band.
    if (!qvl_is_infinite_rect(scissor))
        band_scissor = qvl_intersect_rect(band_scissor, {scissor.x0 - x, scissor.y0 - y, scissor.x1 - x, scissor.y1 - y});
    qvl_try(ctx) {
        device = spike_new_bl_qvl_device(ctx, target, &stats, memo, cache);
        qvl_run_display_list(ctx, list, device, band_ctm, band_scissor);
        // Close is where cairo's stored errors are thrown, so it belongs inside the try: a band
        // that was drawn badly is then reported and not copied.
        device->close(ctx, device);
    }
    qvl_catch(ctx) {
        caught = true;
        message = qvl_err_caught_message(ctx);
    }
    // Dropped in a try of its own, so the device is released after a failed render too.
    qvl_try(ctx) {
        if (device) device->drop(ctx, device);
    }
    qvl_catch(ctx) {
        // Keeps the first message, which names the cause; an error from the drop is reported only
        // when nothing failed before it.
        if (!caught) message = qvl_err_caught_message(ctx);
        caught = true;
    }
    bool ok = false;
    if (caught)
        std::fprintf(stderr, "[blrender] qvl render failed (%s); page not rendered\n", message.c_str());
    else if (stats.excluded)
        std::fprintf(stderr, "[blrender] excluding op on this page (qvl list); page not rendered\n");
    else
        ok = true;
    if (std::getenv("SPIKE_DEBUG_OPS"))
        std::fprintf(stderr, "[blrender] qvl-native device: ok=%d fill=%ld stroke=%ld clip=%ld text=%ld img=%ld\n",
                     ok ? 1 : 0, long(stats.fill_path), long(stats.stroke_path),
                     long(stats.rect_clips + stats.layer_clips), long(stats.fill_text), long(stats.fill_image));
    // Pixels are copied only from a band that succeeded, so a failed one writes nothing to the
    // caller's buffer.
    if (ok) {
        cairo_surface_flush(target->image);
        const uint8_t* pixels = cairo_image_surface_get_data(target->image);
        const int surface_stride = cairo_image_surface_get_stride(target->image);
        if (!pixels) {
            ok = false;
        } else {
            // Byte positions of red and blue within an output pixel; green is in the middle in
            // both orders.
            const int ri = bgr ? 2 : 0, bi = bgr ? 0 : 2;
            for (int r = 0; r < keep_h; r++) {
                // The output buffer covers the whole page at 3 bytes a pixel, so the band is
                // placed by its page position without the margins.
                unsigned char* out = data + ptrdiff_t(keep_y + r) * stride + ptrdiff_t(keep_x) * 3;
                const uint32_t* in =
                    reinterpret_cast<const uint32_t*>(pixels + ptrdiff_t(mt + r) * surface_stride) + ml;
                for (int c = 0; c < keep_w; c++) {
                    const uint32_t px = in[c];
                    out[c * 3 + ri] = uint8_t(px >> 16);
                    out[c * 3 + 1] = uint8_t(px >> 8);
                    out[c * 3 + bi] = uint8_t(px);
                }
            }
        }
    }
    // Freed after the device that used it has been dropped.
    spike_imgcache_free(cache);
    give_back_target(target);
    return ok;
}

}  // namespace

// ---- caches and target ------------------------------------------------------

size_t GlyphKeyHash::operator()(const GlyphKey& k) const {
    // The fields are folded in one after another, so equal keys hash alike and swapped values
    // usually differ. A new field of the key that takes part in equality should be added here to
    // keep the spread good.
    size_t h = std::hash<const void*>()(k.face);
    for (int32_t v : {k.gid, k.m[0], k.m[1], k.m[2], k.m[3], k.phase_x, k.phase_y})
        h = (h ^ uint32_t(v)) * 0x100000001B3ull;
    return h;
}

size_t TileKeyHash::operator()(const TileKey& k) const {
    size_t h = std::hash<const void*>()(k.image);
    for (int32_t v : {k.m[0], k.m[1], k.m[2], k.m[3], k.m[4], k.m[5], k.alpha}) h = (h ^ uint32_t(v)) * 0x100000001B3ull;
    return h;
}

GlyphMemo::~GlyphMemo() {
    // The memo owns the glyph images; empty entries have none to free.
    for (auto& [key, g] : glyphs)
        if (g.image) cairo_surface_destroy(g.image);
}

ImgCache::~ImgCache() {
    // Each converted image holds a reference that is given back through the context, so the
    // context has to outlive the cache.
    for (auto& [image, surface] : converted) {
        cairo_surface_destroy(surface);
        qvl_drop_image(ctx, image);
    }
    for (auto& [key, tile] : tiles) cairo_surface_destroy(tile.image);
}

BlTarget* spike_target_new(int width, int height) {
    if (width < 1 || height < 1) return nullptr;
    // The page itself is opaque: this format has 32 bits a pixel but ignores the top byte.
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    // Cairo reports failure through an error surface and not through null, so the status has to be
    // asked.
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(image);
        return nullptr;
    }
    return new BlTarget{image, width, height, {}};
}

void spike_target_free(BlTarget* target) {
    if (!target) return;
    cairo_surface_destroy(target->image);
    delete target;
}

// Returns tightly packed rows in a buffer owned by the target. The pointer is good until the next
// call or until the target is freed; null means the pixels cannot be reached.
const uint8_t* spike_target_rgb(BlTarget* t) {
    cairo_surface_flush(t->image);
    const uint8_t* data = cairo_image_surface_get_data(t->image);
    if (!data) return nullptr;
    const int stride = cairo_image_surface_get_stride(t->image);
    t->rgb.assign(size_t(t->width) * size_t(t->height) * 3, 0);
    uint8_t* out = t->rgb.data();
    for (int r = 0; r < t->height; r++) {
        const uint32_t* row = reinterpret_cast<const uint32_t*>(data + ptrdiff_t(r) * stride);
        for (int c = 0; c < t->width; c++) {
            const uint32_t px = row[c];
            *out++ = uint8_t(px >> 16);
            *out++ = uint8_t(px >> 8);
            *out++ = uint8_t(px);
        }
    }
    return t->rgb.data();
}

GlyphMemo* spike_memo_new() { return new GlyphMemo(); }
void spike_memo_free(GlyphMemo* memo) { delete memo; }
ImgCache* spike_imgcache_new(qvl_ctx* ctx) { return new ImgCache(ctx); }
void spike_imgcache_free(ImgCache* cache) { delete cache; }

// Ties a device to a target that stays the caller's, and starts it on a white page. The caller
// must close the device to learn of errors and then drop it.
qvl_device* spike_new_bl_qvl_device(qvl_ctx*, BlTarget* target, BlStats* stats, GlyphMemo* memo, ImgCache* cache) {
    auto* dev = new BlDeviceImpl{};
    // Filled by position, so the order has to match the members of the device structure.
    dev->super = {tbl_fill_path,  tbl_stroke_path, tbl_clip_path, tbl_pop_clip,
                  tbl_fill_image, tbl_fill_text,   tbl_close,     tbl_drop};
    dev->target = target;
    dev->stats = stats;
    dev->memo = memo;
    dev->cache = cache;
    cairo_surface_flush(target->image);
    uint8_t* pixels = cairo_image_surface_get_data(target->image);
    // Setting every byte to 255 makes the page white. Without an address, dev->pixels is not set
    // and text goes through the mask path instead.
    if (pixels) {
        dev->stride = cairo_image_surface_get_stride(target->image);
        std::memset(pixels, 255, size_t(dev->stride) * size_t(target->height));
        dev->pixels = pixels;
        cairo_surface_mark_dirty(target->image);
    }
    dev->context = cairo_create(target->image);
    return &dev->super;
}

// Drawing goes to the innermost layer, or to the page when there is none. The answer changes with
// each layer pushed or popped, so it is looked up afresh for each operation.
cairo_t* bl_target_context(BlDeviceImpl* dev) {
    for (auto it = dev->clips.rbegin(); it != dev->clips.rend(); ++it)
        if ((*it)->kind == BL_CLIP_LAYER) return (*it)->layer_context;
    return dev->context;
}

void bl_current_bounds(const BlDeviceImpl* dev, int32_t bounds[4]) { current_bounds_of(dev, bounds); }

int qvl_bl_render_banded(qvl_ctx* ctx, qvl_display_list* list, const qvl_matrix* ctm, int width, int height,
                         unsigned char* data, ptrdiff_t stride, int bgr, float x0, float y0, float x1, float y1,
                         int band_width, int band_height) {
    if (!list || !data || !ctm || width < 1 || height < 1 || band_width < 1 || band_height < 1) return 0;
    // One memo serves all the bands, so a glyph repeated across them is rendered once.
    GlyphMemo* memo = spike_memo_new();
    const qvl_rect scissor = {x0, y0, x1, y1};
    bool ok = true;
    // Stops at the first band that fails; bands finished before it stay in the buffer, and the
    // return value is 0.
    for (int y = 0; ok && y < height; y += band_height)
        for (int x = 0; ok && x < width; x += band_width)
            ok = render_band(ctx, list, *ctm, width, height, x, y, std::min(band_width, width - x),
                             std::min(band_height, height - y), data, stride, bgr, scissor, memo);
    spike_memo_free(memo);
    return ok ? 1 : 0;
}

// cairo images are limited to 32767 pixels a side; larger pages and pages over
// about 2 GiB are drawn in bands.
int qvl_bl_render_qvl_list(qvl_ctx* ctx, qvl_display_list* list, const qvl_matrix* ctm, int width, int height,
                           unsigned char* data, ptrdiff_t stride, int bgr, float x0, float y0, float x1, float y1) {
    // Leaves room for a margin on both sides: 32763 + 4 is exactly the limit.
    constexpr int kSide = 32767 - 2 * kBandMargin;
    constexpr int64_t kBytes = int64_t(1) << 31;
    if (width < 1 || height < 1) return 0;
    const int band_w = std::min(width, kSide);
    // The greatest height whose surface, margins included, stays under 2 GiB. At the full width of
    // 32763 that is 2147483647 / 131068 = 16384 rows, less 4 for the margins, so 16380.
    const int64_t by_bytes = (kBytes - 1) / ((int64_t(band_w) + 2 * kBandMargin) * 4) - 2 * kBandMargin;
    // At least one row, so the loop over the bands always moves on. A page of 40000 by 20000 is
    // drawn as four bands, two across and two down.
    const int band_h = int(std::max<int64_t>(1, std::min<int64_t>({int64_t(height), int64_t(kSide), by_bytes})));
    return qvl_bl_render_banded(ctx, list, ctm, width, height, data, stride, bgr, x0, y0, x1, y1, band_w, band_h);
}
