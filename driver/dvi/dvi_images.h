// Image and figure placement for the pdf:image special: raster images drawn by the
// device with optional size, bounding-box crop and clip; PDF, EPS and PS figures
// handed to the figure fence, or reported dropped when it is unavailable. Holds
// nothing between figures (images are cached by the resource manager).
#pragma once

#include <cstddef>

#include "context.h"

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

// Which road a figure path takes: by the text after its last "." (case ignored).
enum : int { FIGURE_RASTER = 0, FIGURE_PDF = 1, FIGURE_EPS = 2 };
int figure_road(const char* path);
