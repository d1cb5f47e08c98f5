// Image embedding helpers shared by the file assembly and the page writer's
// ceiling estimate (image_enc itself is declared in pdfpage_internal.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdfpage_internal.h"
#include "pictures.h"

// A stored figure render: deflated 8-bit planes, RGB and optionally alpha,
// each with or without the PNG Up filter byte before every row.
struct figure_render {
    int width = 0, height = 0;
    vb rgb;
    int rgb_up = 0;
    vb alpha;  // empty: opaque
    int alpha_up = 0;
};

// Largest render side accepted back; a render is made at most this size.
inline constexpr int FIGURE_RENDER_MAX_SIDE = 8192;

// The total IDAT length when the PNG can be embedded unchanged (8-bit gray or
// RGB, not interlaced, no palette or tRNS), else 0; with an entry, also fills
// its image stream and dictionary.
uint64_t png_passthrough(const unsigned char* bytes, size_t n, rc_entry* e);
// What the file's own data would cost embedded unchanged: the whole length
// for an 8-bit JPEG, the IDAT total of a simple PNG, else 0.
uint64_t passthrough_bytes(const unsigned char* bytes, size_t n);
// The pixmap reduced to w x h by exact area averaging (every component alike),
// rows packed; null when memory runs out or the size exceeds the pixmap's.
unsigned char* box_reduce(const qvl_pixmap* pix, int w, int h);
// The render as a new premultiplied RGBA pixmap; null when its size is outside
// 1..FIGURE_RENDER_MAX_SIDE, a plane does not inflate to exactly its rows, or
// memory runs out.
qvl_pixmap* figure_decode(qvl_ctx* ctx, const figure_render* fr);
