// PDF code in specials (pdf:code, pdf:content, pdf:literal): paths, clips, colours
// and stroke settings drawn on the frame's device.
//
// State: the path under construction lives in the context (context->pdf_path),
// not in one special: "0 0 m" in one special and "10 0 l S" in a later one are one
// path. It is made on first need (count 1), ended by a painting operator or n, and
// left alone by W/W* (the following n or paint ends it). Graphics-state changes
// (q, Q, cm, colours, alphas, stroke settings) go to the dvi_state and persist
// after the special. The value stack lives for one call. Driver thread only.
#pragma once

#include <cstddef>

#include "context.h"

struct dvi_context;
struct dvi_state;
struct qvl_path;
struct vstack;

// 1 when the code ran to its end, 0 when an error stopped it (what was drawn or
// changed before the error stays).
int pdf_code(qvl_ctx* ctx, dvi_context* context, dvi_state* state, const char* start, const char* end);
// The same between an implicit q and Q.
int pdf_content(qvl_ctx* ctx, dvi_context* context, dvi_state* state, const char* start, const char* end);
// Estimated share of a pattern tile its content covers, in [0.01, 1]; -1 when no
// estimate can be made. colour gets the last colour the content set.
float pattern_tile_coverage(qvl_ctx* ctx, const char* content, size_t length, float colour[3], int* colour_set,
                            float xstep, float ystep);
// Takes every value of the stack; 1 with the last n written as floats when the
// stack was at its top level and those n values are numbers, else 0.
int vstack_tail_floats(qvl_ctx* ctx, vstack* stack, float* out, int n);

// The path builder. Consecutive movetos collapse into one; a coordinate equal to
// the current point's is written as the value last written for it, so horizontal
// and vertical segments stay exact; a straight curve becomes a lineto; a
// rectangle drops a dangling moveto before it. Operators without a current point
// warn through the context and do nothing.
void qvl_moveto(qvl_ctx* ctx, qvl_path* path, float x, float y);
void qvl_lineto(qvl_ctx* ctx, qvl_path* path, float x, float y);
void qvl_curveto(qvl_ctx* ctx, qvl_path* path, float x1, float y1, float x2, float y2, float x3, float y3);
void qvl_closepath(qvl_ctx* ctx, qvl_path* path);
void qvl_rectto(qvl_ctx* ctx, qvl_path* path, float x, float y, float w, float h);
