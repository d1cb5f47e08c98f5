// Geometry shared by every device: matrices, points, rectangles, paths and
// stroke states, with the rectangle rules and path bounds that recording,
// replay and the page devices all use.
#pragma once

#include <cstdint>

#include "context.h"

struct qvl_matrix {
    float a, b, c, d, e, f;
};

struct qvl_point {
    float x, y;
};

struct qvl_rect {
    float x0, y0, x1, y1;
};

// -2^31 and the largest float below 2^31.
inline constexpr float QVL_RECT_MIN = -2147483648.0f;
inline constexpr float QVL_RECT_MAX = 2147483520.0f;

// No clip, no known bounds.
inline constexpr qvl_rect qvl_infinite_rect = {QVL_RECT_MIN, QVL_RECT_MIN, QVL_RECT_MAX, QVL_RECT_MAX};
// The infinite rectangle with its corners swapped.
inline constexpr qvl_rect qvl_empty_rect = {QVL_RECT_MAX, QVL_RECT_MAX, QVL_RECT_MIN, QVL_RECT_MIN};
inline constexpr qvl_matrix qvl_identity = {1, 0, 0, 1, 0, 0};

inline bool qvl_is_infinite_rect(qvl_rect r) {
    return r.x0 == QVL_RECT_MIN && r.y0 == QVL_RECT_MIN && r.x1 == QVL_RECT_MAX && r.y1 == QVL_RECT_MAX;
}
// A rectangle of zero width or height is not empty.
inline bool qvl_is_empty_rect(qvl_rect r) { return r.x0 > r.x1 || r.y0 > r.y1; }

qvl_rect qvl_union_rect(qvl_rect a, qvl_rect b);
// Intersection of clip rectangles: an infinite side gives the other; may be empty.
qvl_rect qvl_intersect_rect(qvl_rect a, qvl_rect b);
qvl_rect qvl_transform_rect(qvl_rect r, qvl_matrix m);
qvl_point qvl_transform_point(qvl_point p, qvl_matrix m);
// `inner` first, then `outer`.
qvl_matrix qvl_concat(qvl_matrix inner, qvl_matrix outer);
// max(|a|, |b|, |c|, |d|): how much the matrix can stretch a length.
float qvl_matrix_max_expansion(qvl_matrix m);
// Colour components and alpha reach devices unclamped; devices clamp with this
// (NaN becomes 0).
float qvl_clamp_unit(float v);

// ---- paths ------------------------------------------------------------------
enum : uint8_t {
    QVL_PATH_MOVETO = 0,
    QVL_PATH_LINETO = 1,
    QVL_PATH_CURVETO = 2,
    QVL_PATH_CLOSEPATH = 3,
    QVL_PATH_RECT = 4,
};

// Thin-rule marks set by the DVI interpreter on rule paths whose smaller side is
// at most 5 points; only the PDF content-stream device reads them.
enum : uint8_t {
    QVL_RULE_NONE = 0,
    QVL_RULE_WIDE = 1,  // wider than tall
    QVL_RULE_TALL = 2,  // taller than wide
};

struct qvl_path {
    int32_t refs;
    uint8_t* cmds;
    int32_t cmd_len, cmd_cap;
    float* coords;
    int32_t coord_len, coord_cap;
    // The path builder's bookkeeping: current point, subpath start, and the
    // coordinates last written for each of them. Only the builder reads them.
    qvl_point current;
    qvl_point start;
    qvl_point current_written;
    qvl_point start_written;
    uint8_t rule_mark;
    float rule_colour[3];
    float rule_alpha;
};

// Number of coordinates a command consumes; -1 for an unknown code.
int qvl_path_cmd_coords(uint8_t cmd);

qvl_path* qvl_new_path(qvl_ctx* ctx);
// Frees the path and its arrays at the last reference; null is ignored.
void qvl_drop_path(qvl_ctx* ctx, qvl_path* path);

// ---- stroke states ----------------------------------------------------------
enum : int32_t { QVL_CAP_BUTT = 0, QVL_CAP_ROUND = 1, QVL_CAP_SQUARE = 2 };
enum : int32_t { QVL_JOIN_MITER = 0, QVL_JOIN_ROUND = 1, QVL_JOIN_BEVEL = 2, QVL_JOIN_MITER_XPS = 3 };
enum : int32_t { QVL_MAX_DASHES = 32, QVL_STATIC_REFS = -2 };

struct qvl_stroke_state {
    int32_t refs;  // QVL_STATIC_REFS: a static record, never counted or freed
    int32_t start_cap, dash_cap, end_cap;
    int32_t linejoin;
    float linewidth;
    float miterlimit;
    float dash_phase;
    int32_t dash_len;
    float dash_list[QVL_MAX_DASHES];
};

extern const qvl_stroke_state qvl_default_stroke_state;

// A heap copy with reference count 1.
qvl_stroke_state* qvl_clone_stroke_state(qvl_ctx* ctx, const qvl_stroke_state* stroke);
// A counted record gains a reference; a static one is copied into a new counted record.
qvl_stroke_state* qvl_keep_stroke_state(qvl_ctx* ctx, const qvl_stroke_state* stroke);
void qvl_drop_stroke_state(qvl_ctx* ctx, qvl_stroke_state* stroke);

// Bounds of the path under ctm, widened for the stroke when one is given.
// No point at all gives the canonical empty rectangle, with no widening.
qvl_rect qvl_bound_path(qvl_ctx* ctx, const qvl_path* path, const qvl_stroke_state* stroke, qvl_matrix ctm);
