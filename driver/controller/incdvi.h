// The incremental DVI index: finds finished pages in the engine's growing XDV
// output and keeps their offsets across rollbacks. Not built yet:
// stubs/controller/incdvi_stub.cpp stands in (no pages).
#pragma once

#include <cstdint>

#include "context.h"

struct incdvi;
struct dvi_hooks;
struct fileentry;

incdvi* incdvi_new(qvl_ctx* ctx, dvi_hooks* hooks);
void incdvi_free(qvl_ctx* ctx, incdvi* index);
void incdvi_reset(qvl_ctx* ctx, incdvi* index);
void incdvi_update(qvl_ctx* ctx, incdvi* index, qvl_buffer* data);
int incdvi_page_count(incdvi* index);
// The byte offsets of the page's bop and of its eop; false when the page does not exist.
bool incdvi_page_range(incdvi* index, int page, int32_t* begin, int32_t* end);
float incdvi_tex_scale_factor(incdvi* index);
void incdvi_forget_figure(incdvi* index, fileentry* entry);
// Pages shipped in total.
uint64_t incdvi_shipped_total(incdvi* index);
// Polls PK font jobs; *ready is set when fonts arrived. True while work is pending.
bool incdvi_poll_pk(qvl_ctx* ctx, incdvi* index, bool* ready);
