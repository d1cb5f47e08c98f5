/*
 * Checks a display list from both ends: what a list device stores for drawing calls, and which of
 * the stored entries reach a target device on replay, with what arguments. Most tests pass a
 * drawing callback to record(), inspect the returned list's entries, then run the list into a
 * RecordingDevice whose callbacks append to a vector. The lists and the recorders both hold raw
 * pointers to paths, images and strokes, so a list is dropped only after the recorded pointers
 * have been compared. Rectangle and matrix helpers are tested first, because entry bounds and
 * culling rest on them.
 */
#include "display_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "graphics_test_util.h"

namespace {

using gfx_test::catch_error;
using gfx_test::Ctx;
using gfx_test::make_path;
using gfx_test::rect_path;

// A device that writes down every call it gets.
struct Call {
    int kind;
    qvl_matrix ctm;
    qvl_rect scissor;
    // Holds zeros when the callback has no colour or was given a null one, so black and "no
    // colour" look the same here.
    float colour[3];
    float alpha;
    // Borrowed and kept only for identity checks. After a replay it may point at a path the list
    // owns, so it is stale once that list is dropped.
    const void* object;  // path, image or text
    const qvl_stroke_state* stroke;
};

// super has to stay the first member: callbacks receive only a qvl_device pointer, and rec() casts
// it straight back to the whole recorder.
struct RecordingDevice {
    qvl_device super;
    std::vector<Call> calls;
    int closes = 0;
};

// Valid only for a device that is the super of a RecordingDevice. A plain qvl_device passed here
// would have its neighbouring memory used as the vector.
RecordingDevice* rec(qvl_device* d) { return reinterpret_cast<RecordingDevice*>(d); }

// The defaults stand in for arguments that a given device call does not carry, such as a scissor
// for a fill.
void note(qvl_device* d, int kind, qvl_matrix ctm, const void* object, const float* colour = nullptr,
          float alpha = 0, qvl_rect scissor = qvl_empty_rect, const qvl_stroke_state* stroke = nullptr) {
    Call c{kind, ctm, scissor, {0, 0, 0}, alpha, object, stroke};
    if (colour)
        for (int i = 0; i < 3; i++) c.colour[i] = colour[i];
    rec(d)->calls.push_back(c);
}

// The lambdas capture nothing, so they convert to plain function pointers and find their recorder
// through the device argument. No callback holds the recorder's address, which is why it can be
// returned by value.
RecordingDevice make_recorder() {
    // The braces zero super, so a slot that is not set below is null rather than garbage.
    RecordingDevice r{};
    r.super.fill_path = [](qvl_ctx*, qvl_device* d, const qvl_path* p, int, qvl_matrix m, const float* c, float a) {
        note(d, QVL_DL_FILL_PATH, m, p, c, a);
    };
    r.super.stroke_path = [](qvl_ctx*, qvl_device* d, const qvl_path* p, const qvl_stroke_state* s, qvl_matrix m,
                             const float* c, float a) { note(d, QVL_DL_STROKE_PATH, m, p, c, a, qvl_empty_rect, s); };
    r.super.clip_path = [](qvl_ctx*, qvl_device* d, const qvl_path* p, int, qvl_matrix m, qvl_rect s) {
        note(d, QVL_DL_CLIP_PATH, m, p, nullptr, 0, s);
    };
    r.super.pop_clip = [](qvl_ctx*, qvl_device* d) { note(d, QVL_DL_POP_CLIP, {}, nullptr); };
    r.super.fill_image = [](qvl_ctx*, qvl_device* d, qvl_image* i, qvl_matrix m, float a) {
        note(d, QVL_DL_FILL_IMAGE, m, i, nullptr, a);
    };
    r.super.fill_text = [](qvl_ctx*, qvl_device* d, const qvl_text* t, qvl_matrix m, const float* c, float a) {
        note(d, QVL_DL_FILL_TEXT, m, t, c, a);
    };
    r.super.close = [](qvl_ctx*, qvl_device* d) { rec(d)->closes++; };
    r.super.drop = nullptr;
    return r;
}

std::vector<int> kinds(const RecordingDevice& r) {
    std::vector<int> out;
    for (const Call& c : r.calls) out.push_back(c.kind);
    return out;
}

// Compares with the few-ulp tolerance of EXPECT_FLOAT_EQ. Failures are non-fatal, so one bad edge
// does not hide the other three.
void expect_rect(qvl_rect got, qvl_rect want) {
    EXPECT_FLOAT_EQ(got.x0, want.x0);
    EXPECT_FLOAT_EQ(got.y0, want.y0);
    EXPECT_FLOAT_EQ(got.x1, want.x1);
    EXPECT_FLOAT_EQ(got.y1, want.y1);
}

const float kBlack[3] = {0, 0, 0};

// Records a page through a list device, closing and dropping the device as a
// render-page operation does.
template <class Draw>
qvl_display_list* record(qvl_ctx* ctx, Draw&& draw, qvl_rect page = {0, 0, 100, 100}) {
    // The page rectangle becomes the list's overall bound. The list outlives the device that
    // filled it, and the caller must drop the returned reference.
    qvl_display_list* list = qvl_new_display_list(ctx, page.x0, page.y0, page.x1, page.y1);
    qvl_device* dev = qvl_new_list_device(ctx, list);
    draw(dev);
    dev->close(ctx, dev);
    dev->drop(ctx, dev);
    return list;
}

TEST(RectRules, UnionIntersectionAndTransform) {
    const qvl_rect inf = qvl_infinite_rect, empty = qvl_empty_rect;
    EXPECT_TRUE(qvl_is_infinite_rect(inf));
    EXPECT_TRUE(qvl_is_empty_rect(empty));
    EXPECT_FALSE(qvl_is_empty_rect({1, 1, 1, 5}));  // zero width is not empty
    // Two cases traced: "scale and flip" maps x to 100 - 2x, so 0..10 becomes 100..80, and y to 3y
    // + 1, giving 1..61; the result must have its edges sorted again, {80, 1, 100, 61}. "disjoint
    // intersect" takes the larger low edges, 2, and the smaller high edges, 1, and the reversed
    // result {2, 2, 1, 1} is how emptiness is expressed.
    struct Case {
        const char* name;
        qvl_rect got, want;
    } cases[] = {
        {"union with infinite", qvl_union_rect({0, 0, 1, 1}, inf), inf},
        {"union with empty", qvl_union_rect({0, 0, 1, 1}, empty), {0, 0, 1, 1}},
        {"empty union", qvl_union_rect(empty, {2, 3, 4, 5}), {2, 3, 4, 5}},
        {"union", qvl_union_rect({0, 0, 1, 1}, {2, -3, 4, 0}), {0, -3, 4, 1}},
        {"intersect infinite", qvl_intersect_rect({0, 0, 1, 1}, inf), {0, 0, 1, 1}},
        {"infinite intersect", qvl_intersect_rect(inf, {0, 0, 1, 1}), {0, 0, 1, 1}},
        {"disjoint intersect", qvl_intersect_rect({0, 0, 1, 1}, {2, 2, 3, 3}), {2, 2, 1, 1}},
        {"scale and flip", qvl_transform_rect({0, 0, 10, 20}, {-2, 0, 0, 3, 100, 1}), {80, 1, 100, 61}},
        {"quarter turn", qvl_transform_rect({0, 0, 10, 20}, {0, 1, -1, 0, 0, 0}), {-20, 0, 0, 10}},
        {"infinite stays", qvl_transform_rect(inf, {0, 1, -1, 0, 5, 5}), inf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_rect(c.got, c.want);
    }
    // An empty rectangle stays empty under any matrix.
    EXPECT_TRUE(qvl_is_empty_rect(qvl_transform_rect(empty, {0, 1, -1, 0, 0, 0})));
    // Negating the corners one by one would give {-5, -5, -1, -1}, which looks like a real
    // rectangle, so emptiness has to be tested before the matrix is applied.
    EXPECT_TRUE(qvl_is_empty_rect(qvl_transform_rect({5, 5, 1, 1}, {-1, 0, 0, -1, 0, 0})));
    // The left matrix acts first: (3, 4) scales to (7, 9), then y becomes 10 - 9 = 1. In the
    // opposite order the result would be (7, 13).
    qvl_matrix m = qvl_concat({2, 0, 0, 2, 1, 1}, {1, 0, 0, -1, 0, 10});  // scale first, then flip
    qvl_point p = qvl_transform_point({3, 4}, m);
    EXPECT_FLOAT_EQ(p.x, 7);
    EXPECT_FLOAT_EQ(p.y, 1);
}

TEST(DisplayList, EmptyListReplaysNothing) {
    Ctx ctx;
    qvl_display_list* list = record(ctx, [](qvl_device*) {}, {0, 0, 612, 792});
    // With nothing drawn the bound is still the page, so it does not come from the entries.
    expect_rect(qvl_bound_display_list(ctx, list), {0, 0, 612, 792});
    RecordingDevice r = make_recorder();
    qvl_run_display_list(ctx, list, &r.super, qvl_identity, qvl_infinite_rect);
    EXPECT_TRUE(r.calls.empty());
    qvl_drop_display_list(ctx, list);
}

TEST(DisplayList, RecordsEveryCallWithItsBounds) {
    Ctx ctx;
    qvl_path* square = rect_path(ctx, 10, 10, 20, 30);
    qvl_path* line = make_path(ctx, {{QVL_PATH_MOVETO, {0, 50}}, {QVL_PATH_LINETO, {40, 50}}});
    qvl_path* moves = make_path(ctx, {{QVL_PATH_MOVETO, {1, 1}}, {QVL_PATH_MOVETO, {5, 5}}});
    qvl_stroke_state hairline = qvl_default_stroke_state;
    // The copied default carries the static marker. A count of 1 turns this local into a counted
    // record that the list shares, and the test's own reference keeps the count from reaching zero
    // and the stack object from being freed.
    hairline.refs = 1;
    hairline.linewidth = 0;
    hairline.linejoin = QVL_JOIN_ROUND;
    qvl_stroke_state* mitred = qvl_clone_stroke_state(ctx, &qvl_default_stroke_state);
    mitred->linewidth = 0;
    qvl_pixmap* pix = qvl_new_pixmap(ctx, 2, 2, 0);
    qvl_image* image = qvl_new_image_from_pixmap(ctx, pix);
    qvl_drop_pixmap(ctx, pix);
    qvl_text* text = qvl_new_text(ctx);
    qvl_show_glyph(ctx, text, nullptr, {10, 0, 0, 10, 50, 60}, 3, 'x');
    const qvl_matrix shift = {1, 0, 0, 1, 5, 0};

    qvl_display_list* list = record(ctx, [&](qvl_device* dev) {
        dev->fill_path(ctx, dev, square, 1, shift, kBlack, 1);
        dev->stroke_path(ctx, dev, line, &hairline, qvl_identity, kBlack, 1);
        dev->stroke_path(ctx, dev, line, mitred, qvl_identity, kBlack, 1);
        dev->stroke_path(ctx, dev, line, &qvl_default_stroke_state, {2, 0, 0, 2, 0, 0}, kBlack, 1);
        dev->fill_image(ctx, dev, image, {100, 0, 0, 50, 10, 20}, 0.5f);
        dev->fill_text(ctx, dev, text, qvl_identity, kBlack, 1);
        dev->fill_path(ctx, dev, moves, 0, qvl_identity, kBlack, 1);
    });
    // A fatal check, because the loop below indexes seven entries.
    ASSERT_EQ(list->len, 7);
    struct Want {
        int kind;
        qvl_rect bbox;
    } want[] = {
        {QVL_DL_FILL_PATH, {15, 10, 25, 30}},
        {QVL_DL_STROKE_PATH, {-1, 49, 41, 51}},       // width 0 bounds as 1, round join
        {QVL_DL_STROKE_PATH, {-10, 40, 50, 60}},      // ... and miter limit 10
        {QVL_DL_STROKE_PATH, {-20, 80, 100, 120}},    // width 1 x scale 2 x miter 10
        {QVL_DL_FILL_IMAGE, {10, 20, 110, 70}},       // the unit square under ctm
        {QVL_DL_FILL_TEXT, {49, 59, 61, 71}},         // no font: unit box at size 10, grown by 1
        {QVL_DL_FILL_PATH, qvl_empty_rect},           // movetos only
    };
    for (int i = 0; i < 7; i++) {
        SCOPED_TRACE(i);
        const qvl_display_entry& e = list->entries[i];
        EXPECT_EQ(e.kind, want[i].kind);
        expect_rect(e.bbox, want[i].bbox);
        // partner links a clip with its pop by entry index; none of these entries is a clip, so
        // each holds -1.
        EXPECT_EQ(e.partner, -1);
    }
    EXPECT_EQ(list->entries[0].even_odd, 1);
    EXPECT_EQ(list->entries[0].ctm.e, 5);
    EXPECT_EQ(list->entries[4].alpha, 0.5f);

    // The list owns copies of paths and static strokes, and references to the rest.
    EXPECT_NE(list->entries[0].path, square);
    // The list is the only owner of its copy, so the caller may change or drop the original path
    // after recording.
    EXPECT_EQ(list->entries[0].path->refs, 1);
    EXPECT_EQ(list->entries[2].stroke, mitred);
    EXPECT_EQ(mitred->refs, 2);
    // The static default has a marker instead of a real count, so it cannot be shared by
    // reference. The list holds a private copy with a count of 1.
    const qvl_stroke_state* copied = list->entries[3].stroke;
    EXPECT_NE(copied, &qvl_default_stroke_state);
    EXPECT_EQ(copied->refs, 1);
    EXPECT_EQ(copied->miterlimit, 10.0f);
    EXPECT_EQ(list->entries[1].stroke, &hairline);  // a counted record is shared, not copied
    EXPECT_EQ(hairline.refs, 2);
    EXPECT_EQ(image->refs, 2);
    EXPECT_EQ(text->refs, 2);

    qvl_drop_display_list(ctx, list);
    EXPECT_EQ(mitred->refs, 1);
    EXPECT_EQ(image->refs, 1);
    EXPECT_EQ(text->refs, 1);
    // The static record must come through recording and dropping with its marker unchanged.
    EXPECT_EQ(qvl_default_stroke_state.refs, QVL_STATIC_REFS);
    qvl_drop_stroke_state(ctx, mitred);
    qvl_drop_image(ctx, image);
    qvl_drop_text(ctx, text);
    for (qvl_path* p : {square, line, moves}) qvl_drop_path(ctx, p);
}

TEST(DisplayList, ColoursAndAlphaAreClampedWhenRecorded) {
    Ctx ctx;
    qvl_path* square = rect_path(ctx, 0, 0, 1, 1);
    // Out-of-range components go to the nearest end: -0.5 to 0 and 7 to 1, while 0.25 is kept.
    const float wild[3] = {-0.5f, 0.25f, 7.0f};
    const float nan_colour[3] = {NAN, 1, 0};
    qvl_display_list* list = record(ctx, [&](qvl_device* dev) {
        dev->fill_path(ctx, dev, square, 0, qvl_identity, wild, 3.0f);
        // NaN needs its own handling, since it compares false with both limits and would slip
        // through a simple range test. It is stored as 0.
        dev->fill_path(ctx, dev, square, 0, qvl_identity, nan_colour, NAN);
        // A null colour is accepted and recorded as black.
        dev->fill_path(ctx, dev, square, 0, qvl_identity, nullptr, -1);
    });
    ASSERT_EQ(list->len, 3);
    const qvl_display_entry* e = list->entries;
    EXPECT_EQ(e[0].colour[0], 0.0f);
    EXPECT_EQ(e[0].colour[1], 0.25f);
    EXPECT_EQ(e[0].colour[2], 1.0f);
    EXPECT_EQ(e[0].alpha, 1.0f);
    EXPECT_EQ(e[1].colour[0], 0.0f);
    EXPECT_EQ(e[1].alpha, 0.0f);
    EXPECT_EQ(e[2].colour[1], 0.0f);
    EXPECT_EQ(e[2].alpha, 0.0f);
    qvl_drop_display_list(ctx, list);
    qvl_drop_path(ctx, square);
}

TEST(DisplayList, ClonedPathsKeepEveryField) {
    Ctx ctx;
    qvl_path* rule = rect_path(ctx, 0, 0, 100, 0.4f);
    // Room for 16 commands with one in use, so that the copy's capacity of 1 shows it is sized by
    // length and not by the source's capacity.
    rule->cmds = static_cast<uint8_t*>(qvl_realloc(ctx, rule->cmds, 16));
    rule->cmd_cap = 16;
    // Each point gets different numbers, so a field copied from the wrong neighbour is noticed.
    rule->current = {1, 2};
    rule->start = {3, 4};
    rule->current_written = {5, 6};
    rule->start_written = {7, 8};
    rule->rule_mark = QVL_RULE_WIDE;
    rule->rule_colour[0] = 0.5f;
    rule->rule_alpha = 0.75f;
    qvl_path* copy = dl_clone_path(ctx, rule);
    EXPECT_EQ(copy->refs, 1);
    EXPECT_EQ(copy->cmd_len, 1);
    EXPECT_EQ(copy->cmd_cap, 1);
    EXPECT_EQ(copy->coord_cap, 4);
    // The arrays must be separate, because both paths are dropped below and each frees its own.
    EXPECT_NE(copy->coords, rule->coords);
    EXPECT_EQ(copy->coords[3], 0.4f);
    EXPECT_EQ(copy->current_written.y, 6);
    EXPECT_EQ(copy->start_written.x, 7);
    EXPECT_EQ(copy->start.y, 4);
    EXPECT_EQ(copy->rule_mark, QVL_RULE_WIDE);
    EXPECT_EQ(copy->rule_colour[0], 0.5f);
    EXPECT_EQ(copy->rule_alpha, 0.75f);
    qvl_drop_path(ctx, copy);

    // A path with no commands has nothing to allocate, and its clone keeps null arrays.
    qvl_path* empty = qvl_new_path(ctx);
    copy = dl_clone_path(ctx, empty);
    EXPECT_EQ(copy->cmds, nullptr);
    EXPECT_EQ(copy->coords, nullptr);
    qvl_drop_path(ctx, copy);
    qvl_drop_path(ctx, empty);
    qvl_drop_path(ctx, rule);
}

TEST(DisplayList, ReplayCullsAgainstTheScissor) {
    Ctx ctx;
    qvl_pixmap* pix = qvl_new_pixmap(ctx, 1, 1, 0);
    qvl_image* image = qvl_new_image_from_pixmap(ctx, pix);
    qvl_drop_pixmap(ctx, pix);
    qvl_path* inside = rect_path(ctx, 10, 10, 20, 20);
    qvl_path* touching = rect_path(ctx, 100, 10, 120, 20);  // shares the edge x = 100
    qvl_path* outside = rect_path(ctx, 150, 10, 160, 20);
    qvl_display_list* list = record(ctx, [&](qvl_device* dev) {
        dev->fill_path(ctx, dev, inside, 0, qvl_identity, kBlack, 1);    // 0
        dev->fill_path(ctx, dev, touching, 0, qvl_identity, kBlack, 1);  // 1
        dev->fill_path(ctx, dev, outside, 0, qvl_identity, kBlack, 1);   // 2
        dev->fill_image(ctx, dev, image, {20, 0, 0, 10, 100, 10}, 1);    // 3 touching
        dev->fill_image(ctx, dev, image, {20, 0, 0, 10, 90, 10}, 1);     // 4 overlapping
        dev->clip_path(ctx, dev, touching, 0, qvl_identity, qvl_infinite_rect);  // 5 touching
        dev->fill_path(ctx, dev, touching, 0, qvl_identity, kBlack, 1);          // 6
        dev->pop_clip(ctx, dev);                                                 // 7
        dev->stroke_path(ctx, dev, outside, nullptr, qvl_identity, kBlack, 1);   // 8
    });
    ASSERT_EQ(list->len, 9);
    // The bare 0s in the expected lists stand for QVL_DL_FILL_PATH. With the page scissor, path 1
    // is replayed although it only shares the edge x = 100, while image 3 and clip 5 on the same
    // edge are culled. A culled clip takes everything up to its pop with it, so entries 6 and 7 go
    // too.
    struct Case {
        const char* name;
        qvl_matrix ctm;
        qvl_rect scissor;
        std::vector<int> kinds;
    } cases[] = {
        {"page scissor",
         qvl_identity,
         {0, 0, 100, 100},
         {QVL_DL_FILL_PATH, QVL_DL_FILL_PATH, QVL_DL_FILL_IMAGE}},
        {"infinite scissor",
         qvl_identity,
         qvl_infinite_rect,
         {0, 0, 0, QVL_DL_FILL_IMAGE, QVL_DL_FILL_IMAGE, QVL_DL_CLIP_PATH, 0, QVL_DL_POP_CLIP, QVL_DL_STROKE_PATH}},
        {"shifted left by 60",
         {1, 0, 0, 1, -60, 0},
         {0, 0, 100, 100},
         {0, 0, QVL_DL_FILL_IMAGE, QVL_DL_FILL_IMAGE, QVL_DL_CLIP_PATH, 0, QVL_DL_POP_CLIP, QVL_DL_STROKE_PATH}},
        {"a tile far away", qvl_identity, {500, 500, 600, 600}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDevice r = make_recorder();
        qvl_run_display_list(ctx, list, &r.super, c.ctm, c.scissor);
        EXPECT_EQ(kinds(r), c.kinds);
    }

    // Matrices are the entry's followed by the replay's; a clip gets its
    // transformed bbox as scissor, not cut to the replay's scissor.
    RecordingDevice r = make_recorder();
    // Entry 3 has a = 20 and e = 100, so the replay matrix gives a = 2 x 20 = 40 and e = 2 x 100 +
    // 1 = 201. The clip's bbox {100, 10, 120, 20} becomes {201, 20, 241, 40} in the same way.
    qvl_run_display_list(ctx, list, &r.super, {2, 0, 0, 2, 1, 0}, qvl_infinite_rect);
    ASSERT_EQ(r.calls.size(), 9u);
    EXPECT_EQ(r.calls[3].ctm.a, 40);
    EXPECT_EQ(r.calls[3].ctm.e, 201);
    expect_rect(r.calls[5].scissor, {201, 20, 241, 40});
    // Paths arrive as the list's own copies, whereas the image is the very object that was
    // recorded.
    EXPECT_EQ(r.calls[0].object, list->entries[0].path);
    EXPECT_EQ(r.calls[3].object, image);

    qvl_drop_display_list(ctx, list);
    qvl_drop_image(ctx, image);
    for (qvl_path* p : {inside, touching, outside}) qvl_drop_path(ctx, p);
}

TEST(DisplayList, ClipBoundsAndUnbalancedClips) {
    Ctx ctx;
    qvl_path* big = rect_path(ctx, 0, 0, 50, 50);
    qvl_path* small = rect_path(ctx, 10, 10, 20, 20);
    qvl_path* wide = rect_path(ctx, -100, 5, 200, 8);
    // The numbers on the right are entry indexes. The first pop has no open clip and leaves no
    // entry, so the first clip is entry 0.
    qvl_display_list* list = record(ctx, [&](qvl_device* dev) {
        dev->pop_clip(ctx, dev);                                                    // nothing open: ignored
        dev->clip_path(ctx, dev, big, 0, qvl_identity, {0, 0, 40, 100});            // 0: clip (0,0,40,50)
        dev->fill_path(ctx, dev, wide, 0, qvl_identity, kBlack, 1);                 // 1
        dev->clip_path(ctx, dev, small, 1, qvl_identity, qvl_infinite_rect);        // 2: empty inside
        dev->pop_clip(ctx, dev);                                                    // 3
        dev->pop_clip(ctx, dev);                                                    // 4
        dev->clip_path(ctx, dev, small, 0, qvl_identity, qvl_infinite_rect);        // 5: never popped
        dev->fill_path(ctx, dev, small, 0, qvl_identity, kBlack, 1);                // 6
    });
    ASSERT_EQ(list->len, 7);
    const qvl_display_entry* e = list->entries;
    // The links run both ways, and nested pairs match innermost first: 2 with 3, then 0 with 4.
    EXPECT_EQ(e[0].partner, 4);
    EXPECT_EQ(e[4].partner, 0);
    EXPECT_EQ(e[2].partner, 3);
    EXPECT_EQ(e[3].partner, 2);
    EXPECT_EQ(e[2].even_odd, 1);
    // A clip's bounds end up covering only what was drawn inside it: the rule {-100, 5, 200, 8}
    // cut to {0, 0, 40, 50} leaves {0, 5, 40, 8}. The pop carries the same box.
    expect_rect(e[0].bbox, {0, 5, 40, 8});  // the wide rule cut to the clip
    expect_rect(e[4].bbox, {0, 5, 40, 8});
    EXPECT_TRUE(qvl_is_empty_rect(e[2].bbox));
    EXPECT_TRUE(qvl_is_empty_rect(e[3].bbox));
    // Without a pop the clip keeps no partner and an empty box, even though entry 6 was drawn
    // inside it.
    EXPECT_EQ(e[5].partner, -1);
    EXPECT_TRUE(qvl_is_empty_rect(e[5].bbox));

    RecordingDevice r = make_recorder();
    qvl_run_display_list(ctx, list, &r.super, qvl_identity, qvl_infinite_rect);
    // The empty inner clip and its pop are skipped; the replay ends at the unclosed clip.
    EXPECT_EQ(kinds(r), (std::vector<int>{QVL_DL_CLIP_PATH, QVL_DL_FILL_PATH, QVL_DL_POP_CLIP}));
    qvl_drop_display_list(ctx, list);

    // Nested clips: content of the inner clip reaches the outer clip's bounds.
    list = record(ctx, [&](qvl_device* dev) {
        // Both clips are 50 units wide, so bounds of 10..20 on the outer one can only have come
        // from the fill, by way of the inner clip.
        dev->clip_path(ctx, dev, big, 0, qvl_identity, qvl_infinite_rect);
        dev->clip_path(ctx, dev, big, 0, qvl_identity, qvl_infinite_rect);
        dev->fill_path(ctx, dev, small, 0, qvl_identity, kBlack, 1);
        dev->pop_clip(ctx, dev);
        dev->pop_clip(ctx, dev);
    });
    expect_rect(list->entries[0].bbox, {10, 10, 20, 20});
    expect_rect(list->entries[1].bbox, {10, 10, 20, 20});
    qvl_drop_display_list(ctx, list);
    for (qvl_path* p : {big, small, wide}) qvl_drop_path(ctx, p);
}

TEST(DisplayList, NullDeviceSlotsAreSkippedAndEntriesGrow) {
    Ctx ctx;
    qvl_path* square = rect_path(ctx, 0, 0, 1, 1);
    qvl_display_list* list = record(ctx, [&](qvl_device* dev) {
        for (int i = 0; i < 100; i++) dev->fill_path(ctx, dev, square, 0, {1, 0, 0, 1, float(i), 0}, kBlack, 1);
        for (int i = 0; i < 20; i++) dev->clip_path(ctx, dev, square, 0, qvl_identity, qvl_infinite_rect);
        // This fill gives the 20 nested clips non-empty bounds. Without it they would be skipped
        // on replay and the count of 40 below would fail.
        dev->fill_path(ctx, dev, square, 0, qvl_identity, kBlack, 1);
        for (int i = 0; i < 20; i++) dev->pop_clip(ctx, dev);
    });
    EXPECT_EQ(list->len, 141);
    // 100 fills, 20 clips, 1 fill and 20 pops make 141 entries, too many for 128, so growth by
    // doubling ends at 256.
    EXPECT_EQ(list->cap, 256);
    EXPECT_EQ(list->entries[99].ctm.e, 99);
    qvl_device bare{};
    qvl_run_display_list(ctx, list, &bare, qvl_identity, qvl_infinite_rect);  // no slot: nothing to call
    RecordingDevice r = make_recorder();
    // Removing one slot silences only that kind of call: the 101 fills vanish, and the 20 clips
    // and 20 pops still arrive in full.
    r.super.fill_path = nullptr;
    qvl_run_display_list(ctx, list, &r.super, qvl_identity, qvl_infinite_rect);
    EXPECT_EQ(r.calls.size(), 40u);
    // Keeping returns the same list with one more reference, so the first drop leaves a count of 1
    // and the second releases it. Dropping null is allowed.
    EXPECT_EQ(qvl_keep_display_list(ctx, list), list);
    qvl_drop_display_list(ctx, list);
    EXPECT_EQ(list->refs, 1);
    qvl_drop_display_list(ctx, list);
    qvl_drop_display_list(ctx, nullptr);
    qvl_drop_path(ctx, square);
}

TEST(DisplayList, DeviceErrorsPassThroughTheReplay) {
    Ctx ctx;
    qvl_path* square = rect_path(ctx, 0, 0, 1, 1);
    qvl_display_list* list = record(ctx, [&](qvl_device* dev) {
        dev->fill_path(ctx, dev, square, 0, qvl_identity, kBlack, 1);
        dev->fill_path(ctx, dev, square, 0, qvl_identity, kBlack, 1);
    });
    RecordingDevice r = make_recorder();
    r.super.fill_path = [](qvl_ctx* c, qvl_device* d, const qvl_path*, int, qvl_matrix, const float*, float) {
        // Noted before the throw, so the failing call itself is counted and a size of 1 proves the
        // second fill was never tried.
        note(d, QVL_DL_FILL_PATH, {}, nullptr);
        qvl_throw(c, QVL_ERR_FILE, "render failed at entry %d", 0);
    };
    auto caught = catch_error(ctx, [&] { qvl_run_display_list(ctx, list, &r.super, qvl_identity, qvl_infinite_rect); });
    EXPECT_EQ(caught.code, QVL_ERR_FILE);
    EXPECT_EQ(caught.message, "render failed at entry 0");
    EXPECT_EQ(r.calls.size(), 1u);  // the replay stopped there
    EXPECT_EQ(list->len, 2);        // and the list is untouched
    // The error does not take ownership of the list, so the caller still has to drop it.
    qvl_drop_display_list(ctx, list);
    qvl_drop_path(ctx, square);
}

}  // namespace
