// PK fonts made in the background for TeX fonts that have neither a font program
// nor a virtual font. Not built yet: stubs/dvi/dvi_pk_stub.cpp stands in (no
// request is made, so such fonts' glyphs are dropped as unloadable).
#pragma once

#include <cstdint>

#include "context.h"

struct dvi_resmanager;
struct dvi_tex_font;
struct dvi_font_entry;
struct pk_request;
struct qvl_font;

// Asked at every TeX font definition; NULL when the font needs no bitmap.
pk_request* dvi_resmanager_request_pk(qvl_ctx* ctx, dvi_resmanager* manager, dvi_tex_font* font, int32_t s,
                                      int32_t d);
// The traced PK font of a TeX font entry, or NULL with the reason ("unloadable" or
// "pk_pending") and the name the font drop hook is told.
qvl_font* dvi_resmanager_pk_font(qvl_ctx* ctx, dvi_resmanager* manager, dvi_font_entry* entry, int drawing,
                                 const char** reason, const char** name);
// Requests still looking up or making their font.
int dvi_resmanager_poll_pk(qvl_ctx* ctx, dvi_resmanager* manager);
// 1 once after a font that a page waited for became ready.
int dvi_resmanager_pk_news(dvi_resmanager* manager);
// 1 when pages must be drawn again because waited-for fonts arrived.
int dvi_resmanager_pk_repaint(qvl_ctx* ctx, dvi_resmanager* manager);
