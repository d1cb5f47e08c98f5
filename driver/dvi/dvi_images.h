// Image and figure placement for the pdf:image special. Not built yet:
// stubs/dvi/dvi_images_stub.cpp stands in (no figure is placed).
#pragma once

#include <cstddef>

#include "context.h"

struct dvi_context;
struct dvi_state;
struct special_xform;

// Copies a PDF string (parentheses nest, a backslash makes the next byte literal)
// from just after its "(" into out (at most size - 1 bytes); the position after it.
const char* parse_pdf_string(const char* start, const char* end, char* out, size_t size);
// Places the figure or image file at the current position; 1 on success.
int embed_graphics(qvl_ctx* ctx, dvi_context* context, dvi_state* state, const special_xform* xform,
                   const char* name);
