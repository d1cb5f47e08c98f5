// The DVI context: the one object through which the driver turns an XDV or DVI
// stream into drawing calls, and the interpreter state that instructions and
// specials act on.
//
// States of a context:
//   outside a frame  device NULL, page_box unbounded, render_scale 1. Instructions
//                    run here (font definitions, colour-stack initialisations met
//                    between pages) change definitions and stacks only; nothing is
//                    drawn.
//   inside a frame   dvi_context_begin_frame(device) .. dvi_context_end_frame: every
//                    drawing call goes to the frame's device.
// Invariants:
//   - the DVI stack, the graphics-state stack, the colour stacks' contents and the
//     scratch arena's contents never outlive a frame: begin_frame empties the stacks,
//     end_frame clears the arena;
//   - the font table, the registries, the colour stacks' definitions and the
//     resource manager live as long as the context;
//   - a VF packet's state borrows windows of the page state's stacks above the
//     entries the page uses, so a packet can never pop what its page pushed.
// One context per document, used only by the driver's single thread.
#pragma once

#include <cstdint>

#include "context.h"
#include "display_list.h"
#include "dvi_fonttable.h"
#include "dvi_hooks.h"
#include "dvi_resmanager.h"
#include "fonts.h"
#include "geometry.h"

enum : uint32_t {
    DVI_KIND_PAGE = 0,
    DVI_KIND_VF = 202,
};

enum : int32_t {
    DVI_STACK_DEPTH = 256,
    DVI_GSTACK_DEPTH = 256,
    DVI_NAME_MAX = 48,  // registry names: 47 bytes and a NUL
};

// The graphics block: what graphics-state saves copy.
struct dvi_graphics {
    qvl_matrix matrix;  // scaled DVI offsets to device space, PDF convention
    float stroke[3];
    float fill[3];
    float line_width;
    float miter_limit;
    int32_t line_join;
    int32_t line_cap;
    int32_t clip_depth;
    float fill_alpha;
    float stroke_alpha;
    float dash[4];
    int32_t dash_count;
    float dash_phase;
    int32_t origin_h, origin_v;  // the DVI position the matrix's translation stands for
};

struct dvi_registers {
    int32_t h, v, w, x, y, z;
};

struct dvi_state {
    uint32_t kind;  // DVI_KIND_PAGE or DVI_KIND_VF
    uint32_t font;
    dvi_graphics g;
    dvi_registers r;
    dvi_registers* stack;  // window on the context's DVI stack storage
    int32_t stack_top, stack_capacity;
    dvi_graphics* gstack;  // window on the graphics-state stack storage
    int32_t gstack_count, gstack_capacity;
    dvi_fonttable* fonts;
    float vf_scale;     // product of s/2^20 over the VF fonts entered
    int32_t vf_depth;   // packets entered, one inside another
};

// Stroke then fill colour: what every colour-stack entry holds.
struct dvi_colour_pair {
    float stroke[3];
    float fill[3];
};

struct colorstack {
    dvi_colour_pair base;  // black, never changed
    dvi_colour_pair* entries;
    int32_t count, capacity;
};

struct dvi_scratch_block {
    dvi_scratch_block* next;
    size_t size;
    size_t free_offset;  // allocations fill a block from its end towards its start
    // The block's bytes follow the record.
};

struct dvi_scratch {
    dvi_scratch_block* head;  // newest first
};

struct dvi_extgs {
    char name[DVI_NAME_MAX];
    float fill_alpha;    // /ca, -1 when the dictionary lacked it
    float stroke_alpha;  // /CA
};

struct dvi_pattern {
    char name[DVI_NAME_MAX];
    char alias[DVI_NAME_MAX];
    float coverage;
    int32_t paint_type;
    float colour[3];
};

struct dvi_context {
    qvl_device* device;  // borrowed, NULL outside frames
    qvl_text* text;      // glyphs since the last flush
    // A native font defined with a colour draws its glyphs in that colour and alpha,
    // whatever the state's fill, as xdvipdfmx does; so a run holds glyphs of one
    // colour source only: text_rgba (RGBA) when text_own_colour, else the state's
    // fill at the flush.
    uint8_t text_own_colour;
    uint32_t text_rgba;
    qvl_path* pdf_path;  // path under construction by PDF code
    dvi_scratch scratch;
    dvi_resmanager* resources;
    dvi_state state;
    dvi_registers stack_storage[DVI_STACK_DEPTH];
    dvi_graphics gstack_storage[DVI_GSTACK_DEPTH];
    colorstack default_stack;
    colorstack* stacks;  // numbered pdfcolorstack stacks
    int32_t stack_count;
    dvi_extgs* extgs;
    int32_t extgs_count, extgs_capacity;
    dvi_pattern* patterns;
    int32_t pattern_count, pattern_capacity;
    float dvi_unit;  // big points per DVI unit, magnification included
    double dvi_unit_unmagnified;
    float render_scale;
    qvl_rect page_box;
    dvi_fonttable* fonts;  // the page stream's font definitions
    // One-time reports of streams that misuse fonts (see dvi_interp.cpp).
    uint8_t reported_undefined_glyphs;
    uint8_t reported_vf_depth;
};

dvi_context* dvi_context_new(qvl_ctx* ctx, dvi_hooks hooks);
void dvi_context_free(qvl_ctx* ctx, dvi_context* context);
void dvi_context_begin_frame(qvl_ctx* ctx, dvi_context* context, qvl_device* device);
void dvi_context_end_frame(qvl_ctx* ctx, dvi_context* context);
dvi_state* dvi_context_state(dvi_context* context);

// Device point of the DVI position (h, v) in the state.
qvl_point dvi_state_point(const dvi_context* context, const dvi_state* state, int32_t h, int32_t v);

void dvi_scratch_init(dvi_scratch* arena);
void* dvi_scratch_alloc(qvl_ctx* ctx, dvi_scratch* arena, size_t n);
void dvi_scratch_clear(qvl_ctx* ctx, dvi_scratch* arena);
void dvi_scratch_release(qvl_ctx* ctx, dvi_scratch* arena);

// ExtGState registry: a name of 1..47 bytes; the second registration of a name
// overwrites its values.
void dvi_extgs_register(qvl_ctx* ctx, dvi_context* context, const char* name, size_t length, float fill_alpha,
                        float stroke_alpha);
int dvi_extgs_lookup(const dvi_context* context, const char* name, float* fill_alpha, float* stroke_alpha);

// Pattern registry: names of 1..47 bytes; "pgfpatternobject" + N is also found as
// "pgfpat" + N, the name picture packages use in content streams.
dvi_pattern* dvi_pattern_register(qvl_ctx* ctx, dvi_context* context, const char* name, size_t length);
int dvi_pattern_alias(dvi_context* context, const char* alias, size_t alias_length, const char* name,
                      size_t name_length);
dvi_pattern* dvi_pattern_lookup(dvi_context* context, const char* name);
