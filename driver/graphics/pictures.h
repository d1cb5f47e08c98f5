// Pixmaps (blocks of 8-bit pixels) and images (what a device draws: a size, a
// resolution, and pixels from a pixmap or from lazy decode operations).
#pragma once

#include <cstddef>
#include <cstdint>

#include "context.h"
#include "image_codecs.h"

struct qvl_pixmap {
    int32_t refs;
    int32_t w, h;
    int32_t n;      // components: 3 or 4 for pixmaps made here; 1..4 for decoded files
    int32_t alpha;  // 1 when the last component is alpha (premultiplied)
    int32_t bgr;    // 1 for blue, green, red order (wrapped memory only)
    ptrdiff_t stride;
    unsigned char* samples;  // rows from the top
    int32_t xres, yres;
    int32_t owns_samples;
};

struct qvl_image;

struct qvl_lazy_image_ops {
    // A new pixmap reference for the image.
    qvl_pixmap* (*decode)(qvl_ctx* ctx, qvl_image* image, void* data);
    // Called once when the image is freed.
    void (*release)(qvl_ctx* ctx, void* data);
};

struct qvl_image {
    int32_t refs;
    int32_t w, h;
    int32_t xres, yres;          // 96 when unknown
    int32_t raw_xres, raw_yres;  // 0 when the file states none
    qvl_buffer* file_bytes;      // the PNG or JPEG file, kept for embedding unchanged
    int32_t kind;                // QVL_IMAGE_NONE, QVL_IMAGE_PNG, QVL_IMAGE_JPEG
    qvl_pixmap* pixmap;
    const qvl_lazy_image_ops* lazy_ops;
    void* lazy_data;
};

// ---- pixmaps ----------------------------------------------------------------
qvl_pixmap* qvl_new_pixmap(qvl_ctx* ctx, int width, int height, int alpha);
qvl_pixmap* qvl_new_pixmap_with_data(qvl_ctx* ctx, int bgr, int width, int height, int alpha, ptrdiff_t stride,
                                     unsigned char* pixels);
qvl_pixmap* qvl_keep_pixmap(qvl_ctx* ctx, qvl_pixmap* pixmap);
void qvl_drop_pixmap(qvl_ctx* ctx, qvl_pixmap* pixmap);
void qvl_clear_pixmap(qvl_ctx* ctx, qvl_pixmap* pixmap);
void qvl_clear_pixmap_with_value(qvl_ctx* ctx, qvl_pixmap* pixmap, int value);
void qvl_save_pixmap_as_png(qvl_ctx* ctx, qvl_pixmap* pixmap, const char* path);
// The same into a file the caller opened; the file is taken over (closed, also on a throw).
void qvl_save_pixmap_as_png_to(qvl_ctx* ctx, qvl_pixmap* pixmap, FILE* file);

// ---- images -----------------------------------------------------------------
qvl_image* qvl_new_image_from_file(qvl_ctx* ctx, const char* path);
qvl_image* qvl_new_image_from_pixmap(qvl_ctx* ctx, qvl_pixmap* pixmap);
qvl_image* qvl_new_lazy_image(qvl_ctx* ctx, int width, int height, const qvl_lazy_image_ops* ops, void* data);
qvl_image* qvl_keep_image(qvl_ctx* ctx, qvl_image* image);
void qvl_drop_image(qvl_ctx* ctx, qvl_image* image);
qvl_pixmap* qvl_get_pixmap_from_image(qvl_ctx* ctx, qvl_image* image);
// The resolution, an unknown one read as 96.
void qvl_image_resolution(const qvl_image* image, int* xres, int* yres);
// The resolution the file states, 0 when it states none.
void qvl_image_resolution_raw(const qvl_image* image, int* xres, int* yres);
