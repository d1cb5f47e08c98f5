// Walking paths through callbacks, the recording walker that builds the page
// device's path and gathers its shape facts, the rectangle test, and the dasher
// that cuts strokes into dash segments.
#pragma once

#include <cstdint>
#include <vector>

#include "context.h"
#include "geometry.h"

struct qvl_path_walker {
    void (*moveto)(qvl_ctx* ctx, void* user, float x, float y);
    void (*lineto)(qvl_ctx* ctx, void* user, float x, float y);
    void (*curveto)(qvl_ctx* ctx, void* user, float x1, float y1, float x2, float y2, float x3, float y3);
    void (*closepath)(qvl_ctx* ctx, void* user);
    // Without it, a rect arrives as moveto, three linetos and closepath.
    void (*rectto)(qvl_ctx* ctx, void* user, float x0, float y0, float x1, float y1);
};

// Calls the walker's callbacks for every command of the path, in order; absent
// callbacks are skipped, their coordinates consumed all the same.
void qvl_walk_path(qvl_ctx* ctx, const qvl_path* path, const qvl_path_walker* walker, void* user);

// ---- the page device's path -------------------------------------------------
// Commands with double coordinates, built while a qvl_path is walked and handed
// to the rasterizer afterwards.
enum : uint8_t { BL_PATH_MOVE = 0, BL_PATH_LINE = 1, BL_PATH_CUBIC = 2, BL_PATH_CLOSE = 3 };

struct bl_path {
    std::vector<uint8_t> cmds;
    std::vector<double> coords;  // 2 per move and line, 6 per cubic
};

void bl_path_move_to(bl_path* path, double x, double y);
void bl_path_line_to(bl_path* path, double x, double y);
void bl_path_cubic_to(bl_path* path, double x1, double y1, double x2, double y2, double x3, double y3);
void bl_path_close(bl_path* path);
void bl_path_clear(bl_path* path);

// ---- recording walker -------------------------------------------------------
enum : int32_t { PATH_BUILD_POINTS = 10 };

struct PathBuild {
    bl_path path;
    int32_t moves = 0, lines = 0, curves = 0, closes = 0;
    qvl_point points[PATH_BUILD_POINTS] = {};  // the first moveto and lineto points, in order
    uint8_t kinds[PATH_BUILD_POINTS] = {};     // 1 moveto, 0 lineto
    int32_t recorded = 0;                      // moveto and lineto points seen, counting past 10
};

// Slots w_moveto, w_lineto, w_curveto, w_closepath; no rectto.
extern const qvl_path_walker walker;

// 1 when the n recorded points from index `first` form an axis-aligned
// rectangle (n = 4, or 5 closing on the first), with its bounds in rect.
int pts_rect(const PathBuild* build, int first, int n, qvl_rect* rect);

// ---- dashing ----------------------------------------------------------------
struct DashBuild {
    bl_path out;
    const float* pattern = nullptr;
    int32_t count = 0;
    float phase = 0;      // reduced into 0..period
    float tolerance = 0;  // curve flattening tolerance, user units
    std::vector<qvl_point> polyline;
    qvl_point current = {0, 0};
    qvl_point start = {0, 0};
    int32_t index = 0;
    uint8_t on = 1;
    uint8_t pen = 0;
    uint8_t dot = 0;
    double remaining = 0;
};

// Slots dw_moveto, dw_lineto, dw_curveto, dw_closepath; no rectto.
extern const qvl_path_walker dwalker;

// Fills `out` with the open dash segments of the path for the stroke's dash
// pattern and phase; ctm only sets the flattening tolerance (about 0.3 device
// pixels). A pattern with no entries, a negative or non-finite entry, or a
// period that is not positive gives no segments.
void expand_dashes(qvl_ctx* ctx, const qvl_path* path, const qvl_stroke_state* stroke, qvl_matrix ctm,
                   bl_path* out);
void dash_emit_polyline(DashBuild* build);
void dash_flatten_cubic(DashBuild* build, qvl_point p0, qvl_point p1, qvl_point p2, qvl_point p3, int depth);
