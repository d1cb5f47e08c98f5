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
    DVI_FORM_DEPTH = 8,  // forms recorded one inside another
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
    int32_t fill_space, stroke_space;  // named colour space of sc/scn (dvi_colorspaces.h); 0 device
    int32_t fill_pattern;  // shading pattern fills paint (its registry index + 1); 0 none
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
    char smask[DVI_NAME_MAX];  // the form of a luminosity soft mask; empty when none
    float smask_backdrop;      // its backdrop as a grey
    int32_t smask_alpha;       // an alpha mask (/S /Alpha), not a luminosity one
};

struct dvi_pattern {
    char name[DVI_NAME_MAX];
    char alias[DVI_NAME_MAX];
    float coverage;
    int32_t paint_type;
    float colour[3];
};

// A form (pdf:bxobj .. pdf:exobj): its drawing recorded once, placed by
// pdf:uxobj wherever and however often the document asks.
struct dvi_form {
    char name[DVI_NAME_MAX];
    qvl_display_list* list;  // in the device space of the definition
    qvl_matrix to_form;      // that device space to form space (origin at the definition's point)
    qvl_rect bbox;           // form space, big points; infinite when none was given
    uint8_t group;           // a transparency group (/Group in the closing dictionary)
};

// A form being recorded, and what its end gives back to the page.
struct dvi_form_build {
    dvi_form form;
    qvl_device* outer;     // the device drawing went to before
    qvl_device* recorder;  // list device over form.list
    dvi_graphics saved;    // the graphics block at pdf:bxobj
    int32_t gstack_count;
};

// A shading: a smooth shade (axial, radial), or a function-based one sampled
// into an image that `place` maps from the unit square into shading space.
struct dvi_shading {
    char name[DVI_NAME_MAX];
    qvl_shade* shade;
    qvl_image* image;
    qvl_matrix place;
    // A shading pattern (PatternType 2): place and the shade's matrix are taken
    // into the pattern's default space by its /Matrix.
    qvl_matrix pattern_matrix;
    uint8_t pattern;
    char target[DVI_NAME_MAX];  // a resource name standing for the pattern object "@target"
};

// A calculator function given by pdf:stream, under its "@name".
struct dvi_function {
    char name[DVI_NAME_MAX];
    struct ps_function* fn;
    uint64_t digest;  // of its program and dictionary
};

// An image sampled from a function-based or mesh shading, kept under the
// digest of what made it, so that drawing the defining page again does not
// sample it again.
struct dvi_sampled {
    uint64_t key;  // 0: empty
    qvl_image* image;
    qvl_matrix place;
};
enum : int32_t { DVI_SAMPLED_MAX = 32 };

struct dvi_context {
    qvl_device* device;  // borrowed, NULL outside frames
    qvl_text* text;      // glyphs since the last flush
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
    dvi_form* forms;
    int32_t form_count, form_capacity;
    dvi_form_build builds[DVI_FORM_DEPTH];
    int32_t build_depth;
    dvi_shading* shadings;
    int32_t shading_count, shading_capacity;
    dvi_function* functions;
    int32_t function_count, function_capacity;
    dvi_sampled sampled[DVI_SAMPLED_MAX];
    int32_t sampled_next;  // the slot the next image takes
    struct dvi_colour_space* spaces;  // dvi_colorspaces.h
    int32_t space_count, space_capacity;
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

// The state's matrix with its translation moved to the current DVI position:
// where PDF code and forms have their origin.
qvl_matrix dvi_drawing_matrix(const dvi_context* context, const dvi_state* state);
// Device point of the DVI position (h, v) in the state.
qvl_point dvi_state_point(const dvi_context* context, const dvi_state* state, int32_t h, int32_t v);

void dvi_scratch_init(dvi_scratch* arena);
void* dvi_scratch_alloc(qvl_ctx* ctx, dvi_scratch* arena, size_t n);
void dvi_scratch_clear(qvl_ctx* ctx, dvi_scratch* arena);
void dvi_scratch_release(qvl_ctx* ctx, dvi_scratch* arena);

// ExtGState registry: a name of 1..47 bytes; the second registration of a name
// overwrites its values. smask (may be null) names the form of a soft mask.
void dvi_extgs_register(qvl_ctx* ctx, dvi_context* context, const char* name, size_t length, float fill_alpha,
                        float stroke_alpha, const char* smask = nullptr, float smask_backdrop = 0,
                        int smask_alpha = 0);
int dvi_extgs_lookup(const dvi_context* context, const char* name, float* fill_alpha, float* stroke_alpha);
const dvi_extgs* dvi_extgs_find(const dvi_context* context, const char* name);

// Pattern registry: names of 1..47 bytes; "pgfpatternobject" + N is also found as
// "pgfpat" + N, the name picture packages use in content streams.
dvi_pattern* dvi_pattern_register(qvl_ctx* ctx, dvi_context* context, const char* name, size_t length);
int dvi_pattern_alias(dvi_context* context, const char* alias, size_t alias_length, const char* name,
                      size_t name_length);
dvi_pattern* dvi_pattern_lookup(dvi_context* context, const char* name);
