// PDF code in specials (pdf:code, pdf:content, pdf:literal): paths, clips, colours
// and stroke settings drawn on the device. Not built yet:
// stubs/dvi/dvi_pdfcode_stub.cpp stands in (such specials are not carried out).
#pragma once

#include "context.h"

struct dvi_context;
struct dvi_state;

// 1 when the code was carried out.
int pdf_code(qvl_ctx* ctx, dvi_context* context, dvi_state* state, const char* start, const char* end);
// The same between an implicit q and Q.
int pdf_content(qvl_ctx* ctx, dvi_context* context, dvi_state* state, const char* start, const char* end);
// Estimated share of a pattern tile its content covers; negative when unknown.
float pattern_tile_coverage(qvl_ctx* ctx, const char* content, size_t length, float colour[3], int* colour_set,
                            float xstep, float ystep);
