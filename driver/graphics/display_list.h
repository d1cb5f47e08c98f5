// The device interface every page is drawn through, the display list that
// records a page's drawing calls with their page-space bounds, the list device
// that records them, and the replay that sends them to a real device with
// culling against a scissor rectangle.
#pragma once

#include <cstdint>

#include "context.h"
#include "fonts.h"
#include "geometry.h"
#include "pictures.h"

struct qvl_device;

// Colours are three floats red, green, blue meant to lie in 0..1; alpha is a
// separate float. They reach devices unclamped from the DVI side.
typedef void (*qvl_fill_path_fn)(qvl_ctx* ctx, qvl_device* dev, const qvl_path* path, int even_odd, qvl_matrix ctm,
                                 const float* colour, float alpha);
typedef void (*qvl_stroke_path_fn)(qvl_ctx* ctx, qvl_device* dev, const qvl_path* path,
                                   const qvl_stroke_state* stroke, qvl_matrix ctm, const float* colour, float alpha);
typedef void (*qvl_clip_path_fn)(qvl_ctx* ctx, qvl_device* dev, const qvl_path* path, int even_odd, qvl_matrix ctm,
                                 qvl_rect scissor);
typedef void (*qvl_pop_clip_fn)(qvl_ctx* ctx, qvl_device* dev);
// Draws the image into the parallelogram ctm makes of the unit square; the
// first pixel row lies along y = 0 and the first column along x = 0.
typedef void (*qvl_fill_image_fn)(qvl_ctx* ctx, qvl_device* dev, qvl_image* image, qvl_matrix ctm, float alpha);
typedef void (*qvl_fill_text_fn)(qvl_ctx* ctx, qvl_device* dev, const qvl_text* text, qvl_matrix ctm,
                                 const float* colour, float alpha);
typedef void (*qvl_close_fn)(qvl_ctx* ctx, qvl_device* dev);
typedef void (*qvl_drop_fn)(qvl_ctx* ctx, qvl_device* dev);

// A plain record: the eight operations, then (in a device's own struct, which
// begins with this one) the device's state. Callers skip null operations.
struct qvl_device {
    qvl_fill_path_fn fill_path;
    qvl_stroke_path_fn stroke_path;
    qvl_clip_path_fn clip_path;
    qvl_pop_clip_fn pop_clip;
    qvl_fill_image_fn fill_image;
    qvl_fill_text_fn fill_text;
    qvl_close_fn close;
    qvl_drop_fn drop;
};

// Entry kinds are the slot numbers of the recorded calls.
enum : uint8_t {
    QVL_DL_FILL_PATH = 0,
    QVL_DL_STROKE_PATH = 1,
    QVL_DL_CLIP_PATH = 2,
    QVL_DL_POP_CLIP = 3,
    QVL_DL_FILL_IMAGE = 4,
    QVL_DL_FILL_TEXT = 5,
};

struct qvl_display_entry {
    uint8_t kind;
    uint8_t even_odd;
    qvl_matrix ctm;
    qvl_rect bbox;  // page space
    float colour[3];
    float alpha;
    int32_t partner;  // clip <-> pop entry index, -1 until linked
    qvl_path* path;
    qvl_stroke_state* stroke;
    qvl_text* text;
    qvl_image* image;
};

struct qvl_display_list {
    int32_t refs;
    qvl_rect page;
    qvl_display_entry* entries;
    int32_t len, cap;
};

struct dl_clip_record {
    int32_t entry;
    qvl_rect clip;     // where the clip can let anything through
    qvl_rect content;  // union of what was recorded while this clip was innermost
};

struct qvl_list_device {
    qvl_device super;
    qvl_display_list* list;
    dl_clip_record* clips;
    int32_t clip_len, clip_cap;
};

qvl_display_list* qvl_new_display_list(qvl_ctx* ctx, float x0, float y0, float x1, float y1);
qvl_display_list* qvl_keep_display_list(qvl_ctx* ctx, qvl_display_list* list);
void qvl_drop_display_list(qvl_ctx* ctx, qvl_display_list* list);
// The page rectangle given at creation.
qvl_rect qvl_bound_display_list(qvl_ctx* ctx, const qvl_display_list* list);
qvl_device* qvl_new_list_device(qvl_ctx* ctx, qvl_display_list* list);
// Replays every entry transformed by ctm, skipping what falls outside the scissor.
void qvl_run_display_list(qvl_ctx* ctx, qvl_display_list* list, qvl_device* dev, qvl_matrix ctm, qvl_rect scissor);

qvl_rect dl_bound_path(const qvl_path* path, const qvl_stroke_state* stroke, qvl_matrix ctm);
// A copy with every field, reference count 1 and arrays of exactly the source's counts.
qvl_path* dl_clone_path(qvl_ctx* ctx, const qvl_path* path);
