// Rectangle rules, matrices, path and stroke-state records. Path bounds live
// with the path walker.
#include "geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Computes on rectangles and matrices passed by value, and manages reference-counted path and
// stroke records. Infinite and empty rectangles are sentinels rather than ordinary numbers, so the
// rectangle functions test for them before doing arithmetic. Points are row vectors, which is why
// a concatenation applies its left matrix first. Paths and heap stroke states are freed when their
// last reference is dropped, while a static stroke state bypasses counting.
qvl_rect qvl_union_rect(qvl_rect a, qvl_rect b) {
    if (qvl_is_infinite_rect(a) || qvl_is_infinite_rect(b)) return qvl_infinite_rect;
    if (qvl_is_empty_rect(b)) return a;
    if (qvl_is_empty_rect(a)) return b;
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

qvl_rect qvl_intersect_rect(qvl_rect a, qvl_rect b) {
    if (qvl_is_infinite_rect(b)) return a;
    if (qvl_is_infinite_rect(a)) return b;
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

qvl_rect qvl_transform_rect(qvl_rect r, qvl_matrix m) {
    if (qvl_is_infinite_rect(r)) return r;
    // Without rotation or skew, a negative scale swaps which edge becomes the minimum: x 1..3 with
    // a = -2, e = 0 gives -6..-2. An empty rectangle stays inverted here without special handling.
    if (m.b == 0 && m.c == 0) {
        return {m.e + m.a * (m.a < 0 ? r.x1 : r.x0), m.f + m.d * (m.d < 0 ? r.y1 : r.y0),
                m.e + m.a * (m.a < 0 ? r.x0 : r.x1), m.f + m.d * (m.d < 0 ? r.y0 : r.y1)};
    }
    float ax0 = m.a * r.x0, ax1 = m.a * r.x1, cy0 = m.c * r.y0, cy1 = m.c * r.y1;
    float bx0 = m.b * r.x0, bx1 = m.b * r.x1, dy0 = m.d * r.y0, dy1 = m.d * r.y1;
    // Each output coordinate sums one x term and one y term, so taking the extremes of each pair
    // separately covers all four corners.
    qvl_rect out = {m.e + std::min(ax0, ax1) + std::min(cy0, cy1), m.f + std::min(bx0, bx1) + std::min(dy0, dy1),
                    m.e + std::max(ax0, ax1) + std::max(cy0, cy1), m.f + std::max(bx0, bx1) + std::max(dy0, dy1)};
    // The min and max above put the corners in order, which would turn an empty rectangle into a
    // real area; swapping them back keeps it empty.
    if (qvl_is_empty_rect(r)) {
        std::swap(out.x0, out.x1);
        std::swap(out.y0, out.y1);
    }
    return out;
}

qvl_point qvl_transform_point(qvl_point p, qvl_matrix m) {
    return {m.a * p.x + m.c * p.y + m.e, m.b * p.x + m.d * p.y + m.f};
}

qvl_matrix qvl_concat(qvl_matrix m, qvl_matrix n) {
    return {m.a * n.a + m.b * n.c,       m.a * n.b + m.b * n.d,       m.c * n.a + m.d * n.c,
            m.c * n.b + m.d * n.d,       m.e * n.a + m.f * n.c + n.e, m.e * n.b + m.f * n.d + n.f};
}

float qvl_matrix_max_expansion(qvl_matrix m) {
    return std::max(std::max(std::fabs(m.a), std::fabs(m.b)), std::max(std::fabs(m.c), std::fabs(m.d)));
}

float qvl_clamp_unit(float v) {
    if (!(v > 0)) return 0;  // also NaN
    return v < 1 ? v : 1;
}

// ---- paths ------------------------------------------------------------------

int qvl_path_cmd_coords(uint8_t cmd) {
    switch (cmd) {
    case QVL_PATH_MOVETO:
    case QVL_PATH_LINETO: return 2;
    case QVL_PATH_CURVETO: return 6;
    case QVL_PATH_CLOSEPATH: return 0;
    case QVL_PATH_RECT: return 4;
    default: return -1;
    }
}

qvl_path* qvl_new_path(qvl_ctx* ctx) {
    auto* path = static_cast<qvl_path*>(qvl_calloc(ctx, 1, sizeof(qvl_path)));
    path->refs = 1;
    return path;
}

void qvl_drop_path(qvl_ctx* ctx, qvl_path* path) {
    if (!path || --path->refs > 0) return;
    qvl_free(ctx, path->cmds);
    qvl_free(ctx, path->coords);
    qvl_free(ctx, path);
}

// ---- stroke states ----------------------------------------------------------

const qvl_stroke_state qvl_default_stroke_state = {
    QVL_STATIC_REFS, QVL_CAP_BUTT, QVL_CAP_BUTT, QVL_CAP_BUTT, QVL_JOIN_MITER, 1.0f, 10.0f, 0.0f, 0, {}};

qvl_stroke_state* qvl_clone_stroke_state(qvl_ctx* ctx, const qvl_stroke_state* stroke) {
    auto* copy = static_cast<qvl_stroke_state*>(qvl_malloc(ctx, sizeof(qvl_stroke_state)));
    std::memcpy(copy, stroke, sizeof(qvl_stroke_state));
    copy->refs = 1;
    return copy;
}

qvl_stroke_state* qvl_keep_stroke_state(qvl_ctx* ctx, const qvl_stroke_state* stroke) {
    if (!stroke) return nullptr;
    // The static record is shared and const, so the caller gets a private copy that it can drop
    // like any counted one.
    if (stroke->refs == QVL_STATIC_REFS) return qvl_clone_stroke_state(ctx, stroke);
    auto* counted = const_cast<qvl_stroke_state*>(stroke);
    counted->refs++;
    return counted;
}

void qvl_drop_stroke_state(qvl_ctx* ctx, qvl_stroke_state* stroke) {
    if (!stroke || stroke->refs == QVL_STATIC_REFS) return;
    if (--stroke->refs <= 0) qvl_free(ctx, stroke);
}
