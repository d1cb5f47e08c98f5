// Path walking, the recording walker, the rectangle test and the dasher.
#include "path_walk.h"

#include <algorithm>
#include <cmath>

// Commands and coordinates lie in two separate arrays, and k is the read position in coords. It
// moves past a command's numbers before the dispatch, so a callback left null cannot shift the
// commands after it. A null path makes no calls.
void qvl_walk_path(qvl_ctx* ctx, const qvl_path* path, const qvl_path_walker* w, void* user) {
    if (!path) return;
    int32_t k = 0;
    for (int32_t i = 0; i < path->cmd_len; i++) {
        int n = qvl_path_cmd_coords(path->cmds[i]);
        // A command with a negative coordinate count is passed over without consuming any numbers,
        // and the walk goes on.
        if (n < 0) continue;
        if (k + n > path->coord_len) return;  // a truncated record: stop at what is whole
        const float* p = path->coords + k;
        k += n;
        switch (path->cmds[i]) {
        case QVL_PATH_MOVETO:
            if (w->moveto) w->moveto(ctx, user, p[0], p[1]);
            break;
        case QVL_PATH_LINETO:
            if (w->lineto) w->lineto(ctx, user, p[0], p[1]);
            break;
        case QVL_PATH_CURVETO:
            if (w->curveto) w->curveto(ctx, user, p[0], p[1], p[2], p[3], p[4], p[5]);
            break;
        case QVL_PATH_CLOSEPATH:
            if (w->closepath) w->closepath(ctx, user);
            break;
        case QVL_PATH_RECT:
            // The four numbers are two opposite corners. Without rectto, 0 0 10 5 arrives as
            // (0,0), (10,0), (10,5), (0,5), and the fourth side exists only through closepath.
            if (w->rectto) {
                w->rectto(ctx, user, p[0], p[1], p[2], p[3]);
                break;
            }
            if (w->moveto) w->moveto(ctx, user, p[0], p[1]);
            if (w->lineto) {
                w->lineto(ctx, user, p[2], p[1]);
                w->lineto(ctx, user, p[2], p[3]);
                w->lineto(ctx, user, p[0], p[3]);
            }
            if (w->closepath) w->closepath(ctx, user);
            break;
        }
    }
}

// ---- bounds -----------------------------------------------------------------

namespace {

// The box is in transformed space, while last and start stay in path coordinates and are
// transformed only when added.
struct bounds_walk {
    qvl_matrix ctm;
    qvl_rect box = qvl_empty_rect;
    bool any = false;
    qvl_point last = {0, 0};
    qvl_point start = {0, 0};

    void add(float x, float y) {
        qvl_point p = qvl_transform_point({x, y}, ctm);
        // The first point replaces the box instead of being merged with it, so the result does not
        // depend on how qvl_empty_rect is encoded.
        if (!any) {
            box = {p.x, p.y, p.x, p.y};
            any = true;
            return;
        }
        box.x0 = std::min(box.x0, p.x);
        box.y0 = std::min(box.y0, p.y);
        box.x1 = std::max(box.x1, p.x);
        box.y1 = std::max(box.y1, p.y);
    }
};

bounds_walk* as_bounds(void* user) { return static_cast<bounds_walk*>(user); }

// A moveto only notes its position; the segment that follows adds it, so a moveto that draws
// nothing does not widen the box. Curves add their control points, which enclose the curve, so the
// box may be larger than the curve itself.
const qvl_path_walker bounds_walker = {
    [](qvl_ctx*, void* user, float x, float y) { as_bounds(user)->last = as_bounds(user)->start = {x, y}; },
    [](qvl_ctx*, void* user, float x, float y) {
        bounds_walk* b = as_bounds(user);
        b->add(b->last.x, b->last.y);
        b->add(x, y);
        b->last = {x, y};
    },
    [](qvl_ctx*, void* user, float x1, float y1, float x2, float y2, float x3, float y3) {
        bounds_walk* b = as_bounds(user);
        b->add(b->last.x, b->last.y);
        b->add(x1, y1);
        b->add(x2, y2);
        b->add(x3, y3);
        b->last = {x3, y3};
    },
    [](qvl_ctx*, void* user) { as_bounds(user)->last = as_bounds(user)->start; },
    [](qvl_ctx*, void* user, float x0, float y0, float x1, float y1) {
        bounds_walk* b = as_bounds(user);
        b->add(x0, y0);
        b->add(x1, y0);
        b->add(x1, y1);
        b->add(x0, y1);
        b->last = b->start = {x0, y0};
    },
};

}  // namespace

// Gives qvl_empty_rect when the path is null or draws no segment, even with a stroke; otherwise
// the stroke widens the box found for the bare path.
qvl_rect qvl_bound_path(qvl_ctx* ctx, const qvl_path* path, const qvl_stroke_state* stroke, qvl_matrix ctm) {
    bounds_walk b{ctm};
    qvl_walk_path(ctx, path, &bounds_walker, &b);
    if (!b.any) return qvl_empty_rect;
    if (stroke) {
        // The margin is the full line width, though a straight stroke reaches only half of it to
        // either side. Width 2 at expansion 3 gives 6, and a miter join with limit 10 raises that
        // to 60. Width 0 counts as 1.
        float e = (stroke->linewidth == 0 ? 1.0f : stroke->linewidth) * qvl_matrix_max_expansion(ctm);
        if (stroke->linejoin == QVL_JOIN_MITER || stroke->linejoin == QVL_JOIN_MITER_XPS)
            e *= std::max(stroke->miterlimit, 1.0f);
        b.box = {b.box.x0 - e, b.box.y0 - e, b.box.x1 + e, b.box.y1 + e};
    }
    return b.box;
}

// ---- the page device's path -------------------------------------------------

void bl_path_move_to(bl_path* path, double x, double y) {
    path->cmds.push_back(BL_PATH_MOVE);
    path->coords.insert(path->coords.end(), {x, y});
}

void bl_path_line_to(bl_path* path, double x, double y) {
    path->cmds.push_back(BL_PATH_LINE);
    path->coords.insert(path->coords.end(), {x, y});
}

void bl_path_cubic_to(bl_path* path, double x1, double y1, double x2, double y2, double x3, double y3) {
    path->cmds.push_back(BL_PATH_CUBIC);
    path->coords.insert(path->coords.end(), {x1, y1, x2, y2, x3, y3});
}

void bl_path_close(bl_path* path) { path->cmds.push_back(BL_PATH_CLOSE); }

void bl_path_clear(bl_path* path) {
    path->cmds.clear();
    path->coords.clear();
}

// ---- recording walker -------------------------------------------------------

namespace {

// Past the array's end only the counter moves, so recorded must be clamped before it is used as an
// index, as pts_rect does.
void record_point(PathBuild* b, float x, float y, uint8_t kind) {
    if (b->recorded < PATH_BUILD_POINTS) {
        b->points[b->recorded] = {x, y};
        b->kinds[b->recorded] = kind;
    }
    b->recorded++;
}

void w_moveto(qvl_ctx*, void* user, float x, float y) {
    auto* b = static_cast<PathBuild*>(user);
    bl_path_move_to(&b->path, x, y);
    b->moves++;
    record_point(b, x, y, 1);
}

void w_lineto(qvl_ctx*, void* user, float x, float y) {
    auto* b = static_cast<PathBuild*>(user);
    bl_path_line_to(&b->path, x, y);
    b->lines++;
    record_point(b, x, y, 0);
}

// Curves leave no entry in points, so two neighbours there may have a curve between them; only the
// curves counter tells.
void w_curveto(qvl_ctx*, void* user, float x1, float y1, float x2, float y2, float x3, float y3) {
    auto* b = static_cast<PathBuild*>(user);
    bl_path_cubic_to(&b->path, x1, y1, x2, y2, x3, y3);
    b->curves++;
}

void w_closepath(qvl_ctx*, void* user) {
    auto* b = static_cast<PathBuild*>(user);
    bl_path_close(&b->path);
    b->closes++;
}

}  // namespace

const qvl_path_walker walker = {w_moveto, w_lineto, w_curveto, w_closepath, nullptr};

// Only coordinates are compared: kinds and the curve and close counts are left for the caller to
// check. On failure rect is not written.
int pts_rect(const PathBuild* build, int first, int n, qvl_rect* rect) {
    int available = std::min(build->recorded, static_cast<int32_t>(PATH_BUILD_POINTS));
    if (first < 0 || n < 4 || n > 5 || first + n > available) return 0;
    const qvl_point* p = build->points + first;
    if (n == 5 && (p[4].x != p[0].x || p[4].y != p[0].y)) return 0;
    for (int i = 0; i < 4; i++) {
        qvl_point a = p[i], b = p[(i + 1) % 4];
        // Coordinates must match exactly, and the modulo also tests the side from the fourth point
        // back to the first. A repeated point makes a side that is neither horizontal nor
        // vertical, which fails.
        bool horizontal = a.y == b.y && a.x != b.x;
        bool vertical = a.x == b.x && a.y != b.y;
        if (!horizontal && !vertical) return 0;
    }
    *rect = {std::min(p[0].x, p[2].x), std::min(p[0].y, p[2].y), std::max(p[0].x, p[2].x), std::max(p[0].y, p[2].y)};
    return 1;
}

// ---- dashing ----------------------------------------------------------------

namespace {

// Lengths up to this count as used up, so rounding leftovers do not become steps of their own.
constexpr double kEps = 1e-9;
// Together the two limits cap one curve at 4096 points, even if the flatness test is never met:
// each level down halves the number of points possible.
constexpr int kMaxFlattenDepth = 11;
constexpr int kMaxFlattenSplits = 13;

// The previous subpath must be emitted before its polyline is replaced by the new starting point.
void dw_moveto(qvl_ctx*, void* user, float x, float y) {
    auto* b = static_cast<DashBuild*>(user);
    dash_emit_polyline(b);
    b->polyline.push_back({x, y});
    b->start = b->current = {x, y};
}

void dw_lineto(qvl_ctx*, void* user, float x, float y) {
    auto* b = static_cast<DashBuild*>(user);
    b->polyline.push_back({x, y});
    b->current = {x, y};
}

void dw_curveto(qvl_ctx*, void* user, float x1, float y1, float x2, float y2, float x3, float y3) {
    auto* b = static_cast<DashBuild*>(user);
    dash_flatten_cubic(b, b->current, {x1, y1}, {x2, y2}, {x3, y3}, 0);
    b->current = {x3, y3};
}

// The closing side is added only if the path is not already back at its start. The start is then
// pushed again because drawing may continue from there without a moveto; if nothing follows,
// dash_emit_polyline drops the single point.
void dw_closepath(qvl_ctx*, void* user) {
    auto* b = static_cast<DashBuild*>(user);
    if (!b->polyline.empty() && (b->current.x != b->start.x || b->current.y != b->start.y))
        b->polyline.push_back(b->start);
    dash_emit_polyline(b);
    b->polyline.push_back(b->start);
    b->current = b->start;
}

float l1(float x, float y) { return std::fabs(x) + std::fabs(y); }

qvl_point mid(qvl_point a, qvl_point b) { return {(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f}; }

}  // namespace

const qvl_path_walker dwalker = {dw_moveto, dw_lineto, dw_curveto, dw_closepath, nullptr};

// Appends the points after p0, which the polyline already holds, in curve order: the left half by
// recursion, then the right half by going round the loop.
void dash_flatten_cubic(DashBuild* b, qvl_point p0, qvl_point p1, qvl_point p2, qvl_point p3, int depth) {
    if (depth > kMaxFlattenDepth) {
        b->polyline.push_back(p3);
        return;
    }
    int k = depth + 1;
    for (;;) {
        // These second differences vanish when the control points are evenly spaced on a line, and
        // a halving cuts the larger to a quarter or less. For (0,0), (1,1), (2,1), (3,0) both are
        // 1; at tolerance 0.3 one split leaves 0.25, so the points added are (1.5,0.75) and (3,0).
        float d1 = l1(p0.x - 2 * p1.x + p2.x, p0.y - 2 * p1.y + p2.y);
        float d2 = l1(p1.x - 2 * p2.x + p3.x, p1.y - 2 * p2.y + p3.y);
        if (std::max(d1, d2) <= b->tolerance) break;
        qvl_point p01 = mid(p0, p1), p12 = mid(p1, p2), p23 = mid(p2, p3);
        qvl_point p012 = mid(p01, p12), p123 = mid(p12, p23);
        qvl_point m = mid(p012, p123);
        dash_flatten_cubic(b, p0, p01, p012, m, k);
        k++;
        p0 = m;
        p1 = p123;
        p2 = p23;
        if (k >= kMaxFlattenSplits) break;
    }
    b->polyline.push_back(p3);
}

// The pattern starts afresh at the phase for each polyline, but runs on across the corners within
// it.
void dash_emit_polyline(DashBuild* b) {
    std::vector<qvl_point>& pts = b->polyline;
    if (pts.size() < 2) {
        pts.clear();
        return;
    }
    b->index = 0;
    b->on = 1;
    b->pen = 0;
    b->dot = 0;
    float phase = b->phase;
    if (phase > 0) {
        // With pattern 3 2 and phase 4, the first entry is used up, 1 is left over, and the line
        // begins in the gap with 1 remaining.
        while (phase >= b->pattern[b->index]) {
            phase -= b->pattern[b->index];
            b->on ^= 1;
            b->index = (b->index + 1) % b->count;
            // Once the phase is exactly spent the search must stop, or a zero-length entry coming
            // next would be skipped, since 0 >= 0 holds.
            if (!(phase > 0)) break;
        }
    }
    b->remaining = static_cast<double>(b->pattern[b->index]) - phase;
    for (size_t i = 1; i < pts.size(); i++) {
        qvl_point a = pts[i - 1];
        float dx = pts[i].x - a.x, dy = pts[i].y - a.y;
        double len = std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy);
        // Skipping tiny segments also keeps the divisions by len away from zero; the pattern does
        // not advance over them.
        if (len - kEps <= 0) continue;
        auto at = [&](double pos) {
            double t = pos / len;
            return std::pair<double, double>{a.x + dx * t, a.y + dy * t};
        };
        double pos = 0;
        while (pos < len - kEps) {
            auto [px, py] = at(pos);
            while (b->remaining <= kEps) {
                if (b->on && !b->dot) {
                    bl_path_move_to(&b->out, px, py);
                    // The stub runs 0.001 units along the segment, so it has a direction that a
                    // zero-length line would lack.
                    bl_path_line_to(&b->out, px + 0.001 * dx / len, py + 0.001 * dy / len);
                    b->pen = 0;
                    // Prevents a second stub at the same position while several used-up entries
                    // are passed; cleared as soon as the walk moves on.
                    b->dot = 1;
                }
                uint8_t was_on = b->on;
                b->index = (b->index + 1) % b->count;
                // The state flips per entry, not by index, so with an odd count the entries swap
                // roles each round: a lone 3 gives 3 on, 3 off.
                b->on ^= 1;
                b->remaining = b->pattern[b->index];
                if (was_on) b->pen = 0;
            }
            b->dot = 0;
            // Stops at the end of the entry or of the segment, whichever is nearer. With pattern 3
            // 2, a segment of 4 gives a dash over 0..3 and a gap over 3..4, and carries 1 of gap
            // into the next segment.
            double step = std::min(b->remaining, len - pos);
            if (b->on) {
                // A dash still open from the previous segment continues with a line, so it bends
                // round the corner as one subpath.
                if (!b->pen) {
                    bl_path_move_to(&b->out, px, py);
                    b->pen = 1;
                }
                pos += step;
                auto [qx, qy] = at(pos);
                bl_path_line_to(&b->out, qx, qy);
            } else {
                pos += step;
                b->pen = 0;
            }
            b->remaining -= step;
        }
    }
    pts.clear();
}

void expand_dashes(qvl_ctx* ctx, const qvl_path* path, const qvl_stroke_state* stroke, qvl_matrix ctm,
                   bl_path* out) {
    if (!stroke || stroke->dash_len < 1 || stroke->dash_len > QVL_MAX_DASHES) return;
    float period = 0;
    for (int i = 0; i < stroke->dash_len; i++) {
        float v = stroke->dash_list[i];
        if (!std::isfinite(v) || v < 0) return;
        period += v;
    }
    if (!(period > 0) || !std::isfinite(period)) return;
    DashBuild b;
    // Borrowed from the stroke, not copied; the builder does not outlive this call.
    b.pattern = stroke->dash_list;
    b.count = stroke->dash_len;
    // fmod keeps the sign, so a negative phase is lifted by one period: -1 with period 5 becomes
    // 4.
    float phase = std::isfinite(stroke->dash_phase) ? std::fmod(stroke->dash_phase, period) : 0.0f;
    if (phase < 0) phase += period;
    b.phase = phase;
    // An expansion of 3 gives 0.1 user units; the floor takes over above about 3000.
    float tolerance = 0.3f / qvl_matrix_max_expansion(ctm);
    b.tolerance = tolerance >= 0.0001f ? tolerance : 0.0001f;  // also for a degenerate ctm
    qvl_walk_path(ctx, path, &dwalker, &b);
    // An open last subpath has no moveto or closepath after it to emit it, so it would be lost
    // without this call.
    dash_emit_polyline(&b);
    // Segments are appended, so whatever out already holds stays in front of them.
    out->cmds.insert(out->cmds.end(), b.out.cmds.begin(), b.out.cmds.end());
    out->coords.insert(out->coords.end(), b.out.coords.begin(), b.out.coords.end());
}
