/*
 * Checks the path walker, path bounds, the recording walker with its rectangle test, and the
 * cutting of paths into dashes. Most tests build a path with make_path, run one function over it
 * and compare the result with a worked value. Walks and dashed paths are turned into short
 * strings, by the trace callbacks and show, so that order and coordinates are compared together.
 * The callbacks share g_trace, which has to be cleared before each walk.
 */
#include "path_walk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "graphics_test_util.h"

namespace {

using gfx_test::Ctx;
using gfx_test::make_path;
using gfx_test::PathOp;

constexpr uint8_t M = QVL_PATH_MOVETO, L = QVL_PATH_LINETO, C = QVL_PATH_CURVETO, Z = QVL_PATH_CLOSEPATH,
                  R = QVL_PATH_RECT;

std::string num(double v) {
    char buf[32];
    // Values within 1e-9 of zero print as 0, so rounding noise and negative zero do not change an
    // expected string.
    std::snprintf(buf, sizeof buf, "%g", std::fabs(v) < 1e-9 ? 0.0 : v);
    return buf;
}

// "M x,y L x,y C ... Z" for a device path.
std::string show(const bl_path& p) {
    std::string out;
    size_t k = 0;
    for (uint8_t cmd : p.cmds) {
        if (!out.empty()) out += ' ';
        // Coordinates lie in one flat array, so k must move by what each command uses: six for a
        // cubic, none for a close, two otherwise.
        int n = cmd == BL_PATH_CUBIC ? 6 : cmd == BL_PATH_CLOSE ? 0 : 2;
        out += "MLCZ"[cmd];
        for (int i = 0; i < n; i += 2) out += (i ? " " : "") + num(p.coords[k + i]) + "," + num(p.coords[k + i + 1]);
        k += n;
    }
    return out;
}

// A walker that writes down its calls.
std::string g_trace;
void t_move(qvl_ctx*, void*, float x, float y) { g_trace += "M" + num(x) + "," + num(y) + " "; }
void t_line(qvl_ctx*, void*, float x, float y) { g_trace += "L" + num(x) + "," + num(y) + " "; }
void t_curve(qvl_ctx*, void*, float, float, float, float, float x, float y) {
    g_trace += "C" + num(x) + "," + num(y) + " ";
}
void t_close(qvl_ctx*, void*) { g_trace += "Z "; }
void t_rect(qvl_ctx*, void*, float x0, float y0, float x1, float y1) {
    g_trace += "R" + num(x0) + "," + num(y0) + "," + num(x1) + "," + num(y1) + " ";
}

TEST(PathWalk, CallbacksInOrderWithRectsAndMissingSlots) {
    Ctx ctx;
    const qvl_path_walker full = {t_move, t_line, t_curve, t_close, t_rect};
    const qvl_path_walker no_rect = {t_move, t_line, t_curve, t_close, nullptr};
    const qvl_path_walker lines_only = {nullptr, t_line, nullptr, nullptr, nullptr};
    // With no rectangle slot, {0, 0, 2, 3} is walked as a move, three lines and a close. A command
    // whose slot is null must still use up its coordinates: in the lines_only row the line finds
    // 3,4 only after the move's two values and the curve's six have been passed.
    struct Case {
        const char* name;
        std::initializer_list<PathOp> ops;
        const qvl_path_walker* w;
        const char* trace;
    } cases[] = {
        {"all commands", {{M, {1, 2}}, {L, {3, 4}}, {C, {5, 6, 7, 8, 9, 10}}, {Z, {}}, {R, {0, 0, 2, 3}}}, &full,
         "M1,2 L3,4 C9,10 Z R0,0,2,3 "},
        {"rect without rectto", {{R, {0, 0, 2, 3}}}, &no_rect, "M0,0 L2,0 L2,3 L0,3 Z "},
        {"absent slots still consume", {{M, {1, 2}}, {C, {5, 6, 7, 8, 9, 10}}, {L, {3, 4}}, {R, {0, 0, 2, 3}}},
         &lines_only, "L3,4 L2,0 L2,3 L0,3 "},
        {"unknown code consumes nothing", {{M, {1, 2}}, {9, {}}, {L, {3, 4}}}, &full, "M1,2 L3,4 "},
        {"no commands", {}, &full, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvl_path* path = make_path(ctx, c.ops);
        g_trace.clear();
        qvl_walk_path(ctx, path, c.w, nullptr);
        EXPECT_EQ(g_trace, c.trace);
        qvl_drop_path(ctx, path);
    }
    // A record whose coordinates run short stops at the last whole command.
    qvl_path* cut = make_path(ctx, {{M, {1, 2}}, {L, {3, 4}}});
    // Turns the line into a curve that needs six coordinates where two are left, so the walk must
    // stop after the move.
    cut->cmds[1] = C;
    g_trace.clear();
    qvl_walk_path(ctx, cut, &full, nullptr);
    EXPECT_EQ(g_trace, "M1,2 ");
    qvl_drop_path(ctx, cut);
}

struct BoundsCase {
    const char* name;
    std::initializer_list<PathOp> ops;
    const qvl_stroke_state* stroke;
    qvl_matrix ctm;
    qvl_rect want;
};

TEST(PathBounds, Table) {
    Ctx ctx;
    qvl_stroke_state hair_miter = qvl_default_stroke_state;
    hair_miter.linewidth = 0;
    qvl_stroke_state hair_round = hair_miter;
    hair_round.linejoin = QVL_JOIN_ROUND;
    qvl_stroke_state wide_bevel = hair_miter;
    wide_bevel.linewidth = 4;
    wide_bevel.linejoin = QVL_JOIN_BEVEL;
    qvl_stroke_state low_limit = hair_miter;
    low_limit.linejoin = QVL_JOIN_MITER_XPS;
    low_limit.miterlimit = 0.5f;
    const qvl_matrix id = qvl_identity;
    // A moveto counts only once something is drawn from it, so a lone or trailing one adds
    // nothing. A stroke grows the box by width times matrix scale: width 4 at scale 3 adds 12,
    // turning 100..100 by 0..30 into 88..112 by -12..42. Width 0 counts as 1, and a miter join
    // multiplies the growth by the miter limit, taken as at least 1.
    BoundsCase cases[] = {
        {"lone moveto", {{M, {5, 5}}}, nullptr, id, qvl_empty_rect},
        {"lone moveto with a stroke", {{M, {5, 5}}}, &hair_miter, id, qvl_empty_rect},
        {"no commands", {}, &hair_round, id, qvl_empty_rect},
        {"line", {{M, {0, 0}}, {L, {10, 5}}}, nullptr, id, {0, 0, 10, 5}},
        {"curve takes its control points", {{M, {0, 0}}, {C, {0, 20, 10, 20, 10, 0}}}, nullptr, id, {0, 0, 10, 20}},
        {"closepath returns to the moveto", {{M, {0, 0}}, {L, {4, 0}}, {Z, {}}, {L, {-3, 2}}}, nullptr, id,
         {-3, 0, 4, 2}},
        {"rect sets the subpath start", {{R, {1, 2, 3, 4}}, {Z, {}}, {L, {-5, 2}}}, nullptr, id, {-5, 2, 3, 4}},
        {"moveto after a line adds nothing", {{M, {0, 0}}, {L, {1, 1}}, {M, {50, 50}}}, nullptr, id, {0, 0, 1, 1}},
        {"width 0 with miter join", {{M, {0, 0}}, {L, {10, 0}}}, &hair_miter, id, {-10, -10, 20, 10}},
        {"width 0 with round join", {{M, {0, 0}}, {L, {10, 0}}}, &hair_round, id, {-1, -1, 11, 1}},
        {"bevel join, width 4, rotated and scaled", {{M, {0, 0}}, {L, {10, 0}}}, &wide_bevel,
         {0, 3, -3, 0, 100, 0}, {88, -12, 112, 42}},
        {"miter limit below 1 counts as 1", {{M, {0, 0}}, {L, {10, 0}}}, &low_limit, id, {-1, -1, 11, 1}},
    };
    for (const BoundsCase& c : cases) {
        SCOPED_TRACE(c.name);
        qvl_path* path = make_path(ctx, c.ops);
        qvl_rect got = qvl_bound_path(ctx, path, c.stroke, c.ctm);
        EXPECT_FLOAT_EQ(got.x0, c.want.x0);
        EXPECT_FLOAT_EQ(got.y0, c.want.y0);
        EXPECT_FLOAT_EQ(got.x1, c.want.x1);
        EXPECT_FLOAT_EQ(got.y1, c.want.y1);
        qvl_drop_path(ctx, path);
    }
}

TEST(RecordingWalker, CountsPointsAndRecognisesRectangles) {
    Ctx ctx;
    qvl_path* two = make_path(ctx, {{R, {0, 0, 10, 5}}, {R, {20, 30, 25, 40}}});
    PathBuild b;
    qvl_walk_path(ctx, two, &walker, &b);
    // Each rectangle arrives as one move, three lines and a close, so two give 8 recorded points.
    // The second starts at index 4, where kinds holds 1 for a move.
    EXPECT_EQ(b.moves, 2);
    EXPECT_EQ(b.lines, 6);
    EXPECT_EQ(b.closes, 2);
    EXPECT_EQ(b.curves, 0);
    EXPECT_EQ(b.recorded, 8);
    EXPECT_EQ(b.kinds[4], 1);
    EXPECT_EQ(b.points[4].x, 20);
    EXPECT_EQ(show(b.path), "M0,0 L10,0 L10,5 L0,5 Z M20,30 L25,30 L25,40 L20,40 Z");
    qvl_rect r{};
    ASSERT_EQ(pts_rect(&b, 4, 4, &r), 1);
    EXPECT_EQ(r.x0, 20);
    EXPECT_EQ(r.y0, 30);
    EXPECT_EQ(r.x1, 25);
    EXPECT_EQ(r.y1, 40);
    ASSERT_EQ(pts_rect(&b, 0, 4, &r), 1);
    EXPECT_EQ(r.x1, 10);
    EXPECT_EQ(pts_rect(&b, 2, 4, &r), 0);  // straddles both rectangles
    EXPECT_EQ(pts_rect(&b, 6, 4, &r), 0);  // past the recorded points
    qvl_drop_path(ctx, two);

    // Only ten points are kept; the count goes on.
    qvl_path* zigzag = make_path(ctx, {{M, {0, 0}}, {L, {1, 1}}, {L, {2, 0}}, {L, {3, 1}}, {L, {4, 0}}, {L, {5, 1}},
                                       {L, {6, 0}}, {L, {7, 1}}, {L, {8, 0}}, {L, {9, 1}}, {L, {10, 0}}, {L, {11, 1}},
                                       {C, {1, 1, 2, 2, 3, 3}}});
    PathBuild z;
    qvl_walk_path(ctx, zigzag, &walker, &z);
    // One move and eleven lines make 12; the curve is counted in curves but adds no point. Index 9
    // is the last slot kept.
    EXPECT_EQ(z.recorded, 12);
    EXPECT_EQ(z.points[9].x, 9);
    EXPECT_EQ(z.curves, 1);
    qvl_drop_path(ctx, zigzag);
}

TEST(RecordingWalker, RectangleTestTable) {
    // Edges must run along the axes and have some length, in either direction round. A fifth point
    // is accepted only if it returns to the first. The bow tie fails because its second edge, from
    // 3,0 to 0,5, is slanted.
    struct Case {
        const char* name;
        std::vector<qvl_point> pts;
        int want;
    } cases[] = {
        {"clockwise", {{0, 0}, {0, 5}, {3, 5}, {3, 0}}, 1},
        {"closed with a fifth point", {{0, 0}, {3, 0}, {3, 5}, {0, 5}, {0, 0}}, 1},
        {"fifth point elsewhere", {{0, 0}, {3, 0}, {3, 5}, {0, 5}, {1, 0}}, 0},
        {"diamond", {{0, 1}, {1, 0}, {2, 1}, {1, 2}}, 0},
        {"zero-length edge", {{0, 0}, {0, 0}, {3, 5}, {0, 5}}, 0},
        {"three points", {{0, 0}, {3, 0}, {3, 5}}, 0},
        {"bow tie", {{0, 0}, {3, 0}, {0, 5}, {3, 5}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PathBuild b;
        for (size_t i = 0; i < c.pts.size(); i++) {
            b.points[i] = c.pts[i];
            b.kinds[i] = i == 0;
        }
        b.recorded = static_cast<int32_t>(c.pts.size());
        qvl_rect r{};
        EXPECT_EQ(pts_rect(&b, 0, static_cast<int>(c.pts.size()), &r), c.want);
        // The accepted rows all describe 0..3 by 0..5; a new one must keep x0 at 0 and y1 at 5.
        if (c.want) {
            EXPECT_EQ(r.x0, 0);
            EXPECT_EQ(r.y1, 5);
        }
    }
}

qvl_stroke_state dashes(std::vector<float> pattern, float phase) {
    qvl_stroke_state s = qvl_default_stroke_state;
    s.refs = 1;
    s.dash_len = static_cast<int32_t>(pattern.size());
    for (size_t i = 0; i < pattern.size(); i++) s.dash_list[i] = pattern[i];
    s.dash_phase = phase;
    return s;
}

TEST(Dashing, PatternTable) {
    Ctx ctx;
    // With 3 on and 2 off the period is 5. Phase 4 begins one unit before the gap ends, so the
    // first dash starts at 1; phases 9 and -1 are one period away and give the same cuts. A dash
    // that ends inside the path is followed by a 0.001 piece in the direction of travel. The
    // pattern starts afresh at each moveto but carries on round corners. An empty pattern, zero
    // period or negative entry gives no output.
    struct Case {
        const char* name;
        std::initializer_list<PathOp> ops;
        std::vector<float> pattern;
        float phase;
        const char* want;
    } cases[] = {
        {"3 on 2 off", {{M, {0, 0}}, {L, {10, 0}}}, {3, 2}, 0,
         "M0,0 L3,0 M3,0 L3.001,0 M5,0 L8,0 M8,0 L8.001,0"},
        {"phase 4", {{M, {0, 0}}, {L, {10, 0}}}, {3, 2}, 4, "M1,0 L4,0 M4,0 L4.001,0 M6,0 L9,0 M9,0 L9.001,0"},
        {"phase one period later", {{M, {0, 0}}, {L, {10, 0}}}, {3, 2}, 9, "M1,0 L4,0 M4,0 L4.001,0 M6,0 L9,0 M9,0 L9.001,0"},
        {"negative phase", {{M, {0, 0}}, {L, {10, 0}}}, {3, 2}, -1, "M1,0 L4,0 M4,0 L4.001,0 M6,0 L9,0 M9,0 L9.001,0"},
        {"zero dashes make dots", {{M, {0, 0}}, {L, {10, 0}}}, {0, 2}, 0,
         "M0,0 L0.001,0 M2,0 L2.001,0 M4,0 L4.001,0 M6,0 L6.001,0 M8,0 L8.001,0"},
        {"a dash runs round a corner", {{M, {0, 0}}, {L, {2, 0}}, {L, {2, 5}}}, {4, 10}, 0,
         "M0,0 L2,0 L2,2 M2,2 L2,2.001"},
        {"closed square, all four sides",
         {{M, {0, 0}}, {L, {4, 0}}, {L, {4, 4}}, {L, {0, 4}}, {Z, {}}}, {3, 1}, 0,
         "M0,0 L3,0 M3,0 L3.001,0 M4,0 L4,3 M4,3 L4,3.001 M4,4 L1,4 M1,4 L0.999,4 M0,4 L0,1 M0,1 L0,0.999"},
        {"restart after every moveto", {{M, {0, 0}}, {L, {4, 0}}, {M, {0, 10}}, {L, {4, 10}}}, {3, 1}, 0,
         "M0,0 L3,0 M3,0 L3.001,0 M0,10 L3,10 M3,10 L3.001,10"},
        {"rect command", {{R, {0, 0, 2, 1}}}, {10}, 0, "M0,0 L2,0 L2,1 L0,1 L0,0"},
        {"zero-length pieces are skipped", {{M, {1, 1}}, {L, {1, 1}}, {L, {3, 1}}}, {5}, 0, "M1,1 L3,1"},
        {"lone moveto", {{M, {1, 1}}}, {3, 2}, 0, ""},
        {"no pattern", {{M, {0, 0}}, {L, {10, 0}}}, {}, 0, ""},
        {"zero period", {{M, {0, 0}}, {L, {10, 0}}}, {0, 0}, 0, ""},
        {"negative entry", {{M, {0, 0}}, {L, {10, 0}}}, {3, -2}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvl_path* path = make_path(ctx, c.ops);
        qvl_stroke_state s = dashes(c.pattern, c.phase);
        bl_path out;
        expand_dashes(ctx, path, &s, qvl_identity, &out);
        EXPECT_EQ(show(out), c.want);
        qvl_drop_path(ctx, path);
    }
}

TEST(Dashing, CurvesFlattenWithinTolerance) {
    // A cubic whose control points split its chord into thirds is flat at once.
    DashBuild flat;
    flat.tolerance = 0.3f;
    // The start point is not stored, only the end of each flat piece, so a curve that is flat at
    // once leaves one point. The last argument is the halving depth to begin from.
    dash_flatten_cubic(&flat, {0, 0}, {1, 1}, {2, 2}, {3, 3}, 0);
    ASSERT_EQ(flat.polyline.size(), 1u);
    EXPECT_EQ(flat.polyline[0].x, 3);

    // A quarter circle of radius 100: every flattened point lies on the curve,
    // and more device pixels per unit give more points.
    auto flatten = [](float tolerance) {
        DashBuild b;
        b.tolerance = tolerance;
        // 0.55228 times the radius is the usual control distance for a quarter circle. The cubic
        // strays from the true circle by about 0.03 at this size, which the 0.05 allowance below
        // covers.
        const float k = 55.228f;
        dash_flatten_cubic(&b, {100, 0}, {100, k}, {k, 100}, {0, 100}, 0);
        return b.polyline;
    };
    std::vector<qvl_point> coarse = flatten(0.3f), fine = flatten(0.003f);
    EXPECT_LT(coarse.size(), fine.size());
    EXPECT_LE(fine.size(), 4096u);
    for (const qvl_point& p : fine) EXPECT_NEAR(std::hypot(p.x, p.y), 100.0, 0.05);
    EXPECT_EQ(fine.back().x, 0);
    EXPECT_EQ(fine.back().y, 100);

    // A tolerance no curve meets still ends: at most 12 levels of halving.
    std::vector<qvl_point> capped = flatten(0);
    EXPECT_GT(capped.size(), fine.size());
    // Twelve halvings give at most 2^12 = 4096 pieces, each adding one point.
    EXPECT_LE(capped.size(), 4096u);

    // Dashes along the arc: on-length adds up to about 3/5 of the arc.
    Ctx ctx;
    qvl_path* arc = make_path(ctx, {{M, {100, 0}}, {C, {100, 55.228f, 55.228f, 100, 0, 100}}});
    qvl_stroke_state s = dashes({3, 2}, 0);
    bl_path out;
    // The matrix affects how finely the curve is flattened; the output stays in path units, which
    // is why the length below is compared with an unscaled arc.
    expand_dashes(ctx, arc, &s, {4, 0, 0, 4, 0, 0}, &out);
    double on = 0;
    size_t k = 0;
    double lx = 0, ly = 0;
    // Curves come out as lines and no close is written, so each command has two coordinates. A
    // move updates the last point without adding length, which leaves the gaps out.
    for (uint8_t cmd : out.cmds) {
        double x = out.coords[k], y = out.coords[k + 1];
        if (cmd == BL_PATH_LINE) on += std::hypot(x - lx, y - ly);
        lx = x;
        ly = y;
        k += 2;
    }
    double arc_length = M_PI * 50;
    // The arc is about 157.1 long, so the dashes should total about 94.2. The margin is a little
    // more than one dash, as the arc need not end on a whole period.
    EXPECT_NEAR(on, arc_length * 3 / 5, 3.5);
    qvl_drop_path(ctx, arc);
}

}  // namespace
