// Image and figure placement for the pdf:image special: raster images drawn by the
// device with optional size, bounding-box crop and clip; PDF, EPS and PS figures
// handed to the figure fence, or reported dropped when it is unavailable. Holds
// nothing between figures (images are cached by the resource manager).
#pragma once

#include <cstddef>

#include "context.h"
#include "pdfium_fence.h"

struct dvi_context;
struct dvi_state;
struct special_xform;

// Copies a PDF string (parentheses nest, a backslash makes the next byte literal
// and is dropped) from just after its "(" into out (at most size - 1 bytes, the
// rest skipped, NUL added); the position after the closing ")" or end.
const char* parse_pdf_string(const char* start, const char* end, char* out, size_t size);
// Places the figure or image file at the current position; 1 when placed or when
// there is no device, 0 when dropped.
int embed_graphics(qvl_ctx* ctx, dvi_context* context, dvi_state* state, const special_xform* xform, const char* name);
// Places a raster image file; 1 on success, 0 when it was dropped.
int embed_image(qvl_ctx* ctx, dvi_context* context, dvi_state* state, const special_xform* xform, const char* path);

// Gives the figure fence the resource manager's ways to note and read figure
// files (called when a DVI context is made; idempotent).
void dvi_fence_install_hooks();
// The fence's view of the frame being drawn: device, raster scale, page rectangle.
pdfium_fence_site dvi_fence_site(dvi_context* context);
// A "PSfile=" special (an EPS file with its bounding box and size in tenths of a
// point) at the current position; 1 when drawn, 0 otherwise (also when dropped).
int pdfium_fence_try_psfile(qvl_ctx* ctx, dvi_context* context, dvi_state* state, const char* text, const char* end);
// 1 and the value when the cursor is on a run of digits, "+", "-" and "." (at
// most 62), moving the cursor past it.
int ps_float(const char** cursor, const char* end, float* value);

// Which road a figure path takes: by the text after its last "." (case ignored).
enum : int { FIGURE_RASTER = 0, FIGURE_PDF = 1, FIGURE_EPS = 2 };
int figure_road(const char* path);
