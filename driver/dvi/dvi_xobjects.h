// Forms and shadings written by picture packages for the dvipdfmx family of
// drivers: pdf:bxobj, pdf:exobj and pdf:uxobj (forms, and transparency groups
// when the closing dictionary has a /Group), and shading resources given with
// pdf:put, which the sh operator of PDF code paints.
//
// States of the context's forms:
//   drawing    build_depth 0: drawing goes to the frame's device.
//   recording  build_depth 1..DVI_FORM_DEPTH: between pdf:bxobj and pdf:exobj the
//              context's device is a list device over the form's display list,
//              and the graphics block starts from the one at pdf:bxobj with both
//              alphas at 1 (the alpha at pdf:uxobj applies to the whole form).
//   Transitions: dvi_form_begin (drawing/recording -> one deeper), dvi_form_end
//   (one shallower: the graphics block, the graphics-state count and the device
//   are given back, the form is registered under its name), dvi_forms_abandon
//   (any depth -> drawing, nothing registered; at frame boundaries).
// Invariants:
//   - a form's list is balanced: clips still open at pdf:exobj are popped into it;
//   - registered forms and shadings live as long as the context (a form defined on
//     one page is used on later ones); a name defined again replaces the old one;
//   - the pending text run is flushed whenever the device changes, so glyphs land
//     on the device they were set for.
// Driver thread only, like the rest of the context.
#pragma once

#include <cstddef>
#include <string>

#include "context.h"
#include "geometry.h"

struct dvi_context;
struct dvi_state;
struct dvi_shading;
struct qvl_shade;
struct vstack;

enum : int32_t {
    DVI_FORMS_MAX = 4096,  // registered forms, beyond which new names are refused
    DVI_SHADINGS_MAX = 4096,
};

// pdf:bxobj "@name [options]": the options are those of transformations (width,
// height, depth or bbox give the form's bounding box). 1 when recording began.
int dvi_form_begin(qvl_ctx* ctx, dvi_context* context, dvi_state* state, const char* start, const char* end);
// pdf:exobj "[dictionary]". 1 when a form was being recorded.
int dvi_form_end(qvl_ctx* ctx, dvi_context* context, dvi_state* state, const char* start, const char* end);
// pdf:uxobj "@name [options]": draws the form with its origin at the current
// position; a transparency group, or any form under a fill alpha below 1, is
// composed on its own and laid down with that alpha. 1 when the form exists.
int dvi_form_use(qvl_ctx* ctx, dvi_context* context, dvi_state* state, const char* start, const char* end);
// The soft mask of an ExtGState set by gs: the form `name` drawn where the
// mask is set, its luminosity over the backdrop grey letting through what is
// drawn until the graphics state is restored (it counts as a clip there). 0
// when the form is not defined.
// An alpha mask lets through the form's coverage instead of its luminosity.
int dvi_soft_mask_set(qvl_ctx* ctx, dvi_context* context, dvi_state* state, const char* name, float backdrop,
                      bool alpha = false);
// Ends every recording without registering it and gives the frame its device back.
void dvi_forms_abandon(qvl_ctx* ctx, dvi_context* context);
void dvi_xobjects_free(qvl_ctx* ctx, dvi_context* context);

// pdf:put text (after "put "): every entry of a /Shading dictionary in it is
// registered as a shading under its name. Entries that cannot be drawn (other
// shading types, colour spaces or functions) are reported and skipped.
void dvi_shadings_put(qvl_ctx* ctx, dvi_context* context, const char* start, const char* end);
const qvl_shade* dvi_shading_lookup(const dvi_context* context, const char* name);
// The registry entry of a shading (smooth or function-based), or null.
const dvi_shading* dvi_shading_entry(const dvi_context* context, const char* name);
// pdf:stream of a calculator function: "@name" (name_length bytes with the @),
// its program, and the text after it holding /Domain and /Range. 1 when kept.
int dvi_function_register(qvl_ctx* ctx, dvi_context* context, const char* name, size_t name_length,
                          const std::string& program, const char* dict, const char* end);

enum : int32_t { DVI_FUNCTIONS_MAX = 1024, DVI_FUNCTION_SAMPLES = 256, DVI_MESH_SAMPLES = 512 };

// The default space of patterns where drawing goes now (the innermost form's
// space while one is recorded, else the page's: PDF points from its lower left
// corner) mapped to the device space drawing is recorded in.
qvl_matrix dvi_pattern_space(const dvi_context* context);
// pdf:obj / pdf:object text (after the keyword): "@name << ... >>" with, for a
// stream, "stream" and its data up to "endstream". Mesh shadings (free-form and
// lattice triangles, Coons and tensor patches: types 4 to 7) become images of
// their triangles under
// "@name"; shading patterns (PatternType 2) are kept for the resource names
// that a later or earlier pdf:put /Pattern dictionary gives them.
void dvi_object_put(qvl_ctx* ctx, dvi_context* context, const char* start, const char* end);
// The shading pattern a resource name (or "@object") stands for, and its
// registry index + 1 in *index; null when it is none.
const dvi_shading* dvi_shading_pattern(const dvi_context* context, const char* name, int32_t* index);

// A shading dictionary (the value at `dict` on the stack) as a shade; null with
// a reason written to `why` (at most why_size bytes) when it cannot be drawn.
// Named and ICC-based colour spaces are looked up in the context (may be null).
qvl_shade* dvi_shade_from_dict(qvl_ctx* ctx, vstack* stack, uint64_t dict, char* why, size_t why_size,
                               const dvi_context* context = nullptr);
