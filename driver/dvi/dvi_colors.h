// Colours and colour stacks: dvips-style colour, pdf:bcolor lists and pdfTeX-style
// numbered colour stacks. Colours are RGB floats taken as written: nothing is
// clamped. Every stack operation first hands the pending text run to the device,
// so glyphs set before a colour change keep their colour. Stack number -1 is the
// default stack.
#pragma once

#include "context.h"

struct dvi_context;
struct dvi_state;

int colorstack_push(qvl_ctx* ctx, dvi_context* context, dvi_state* state, int n);
int colorstack_pop(qvl_ctx* ctx, dvi_context* context, dvi_state* state, int n);
int pdfcolorstack_current(qvl_ctx* ctx, dvi_context* context, dvi_state* state, int n);
void colorstack_init(qvl_ctx* ctx, dvi_context* context, int n);

// "gray v", "rgb r g b" or "cmyk c m y k" into both colours.
int parse_color(dvi_state* state, const char* start, const char* end);
// One PDF colour operator ("0 g", "1 0 0 RG" ...) into the fill or stroke colour.
int parse_pdfcolor(dvi_state* state, const char* start, const char* end);
// One colour of a bcolor list: its component count (1, 3, 4), 0 at the end of the
// text, -1 for an error.
int bc_color(const char** cursor, const char* end, float values[4]);
// The pdf:bcolor special on the text after its keyword.
int dvi_bcolor(qvl_ctx* ctx, dvi_context* context, dvi_state* state, const char* start, const char* end);
void color_from_components(int count, const float values[4], float out[3]);
