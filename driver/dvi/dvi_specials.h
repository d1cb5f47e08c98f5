// Specials: the dispatcher that carries out the specials XeTeX documents write for
// the dvipdfmx family of drivers, the page prescan of paper size and landscape,
// the colour-stack initialisation met between pages, and the scanners every
// special handler shares. All scanners are single-pass over [start, end) and never
// read outside it.
#pragma once

#include <cstdint>

#include "context.h"

struct dvi_context;
struct dvi_state;

// Options of transform and image specials.
struct special_xform {
    float matrix[6] = {1, 0, 0, 1, 0, 0};
    float width = __builtin_nanf("");
    float height = __builtin_nanf("");
    float depth = __builtin_nanf("");
    float bbox[4] = {-2147483648.0f, -2147483648.0f, 2147483520.0f, 2147483520.0f};
    int32_t bbox_given = 0;
    int32_t page = -1;
    int32_t clip = 0;
    int32_t page_box = 0;  // 1 mediabox, 2 cropbox, 3 artbox, 4 bleedbox, 5 trimbox
};

// 1 when the special was recognised and carried out, else 0.
int dvi_exec_special(qvl_ctx* ctx, dvi_context* context, dvi_state* state, const char* start, const char* end);
void dvi_prescan_special(const char* start, const char* end, float* width, float* height, uint8_t* landscape);
int dvi_init_special(qvl_ctx* ctx, dvi_context* context, dvi_state* state, const char* start, const char* end);

// Where option parsing stopped (end when every option was understood).
const char* parse_xform_or_dim(special_xform* xform, const char* start, const char* end);
int32_t pint(const char* start, const char* end);
float pfloat(const char* start, const char* end);
float pdim(const char* start, const char* end);

// Graphics-state stack of a state: false when full (save) or empty (restore).
bool gs_save(dvi_state* state);
bool gs_restore(qvl_ctx* ctx, dvi_context* context, dvi_state* state);
// The matrix M acts first, as the PDF cm operator.
void dvi_concat(dvi_state* state, const float m[6]);
// Reads a number at *cursor (optional "-", digits with an optional fraction, or
// "." and digits) and moves the cursor past it; false and the cursor unmoved when
// there is none.
bool scan_number(const char** cursor, const char* end, float* value);
