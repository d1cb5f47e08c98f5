// The font table of a DVI page stream or of a virtual font: one entry per
// font number, 0 to 9999, growing on demand. A number never defined reads as a
// TeX-font entry without a font.
#pragma once

#include <cstdint>

#include "context.h"

struct pk_request;

enum : uint32_t {
    DVI_FONT_TEX = 0,     // fnt_def
    DVI_FONT_NATIVE = 1,  // XDV native font definition
};

enum : int32_t { DVI_FONT_NUMBER_LIMIT = 10000 };

struct dvi_font_entry {
    uint32_t kind;
    void* font;  // dvi_tex_font or dvi_xdv_font_slot of the resource manager; may be NULL
    // TeX font: from fnt_def
    uint32_t checksum;
    int32_t s;  // scaled size
    int32_t d;  // design size
    pk_request* pk;
    // Native font
    int32_t size;
    uint16_t flags;
    uint32_t rgba;
    int32_t extend, slant, embolden;  // 16.16
};

struct dvi_fonttable {
    dvi_font_entry* entries;
    int32_t capacity;
};

dvi_fonttable* dvi_fonttable_new(qvl_ctx* ctx);
void dvi_fonttable_free(qvl_ctx* ctx, dvi_fonttable* table);
// Entry n, growing the table when n is at or beyond its capacity; NULL for a
// number outside 0..9999.
dvi_font_entry* dvi_fonttable_get(qvl_ctx* ctx, dvi_fonttable* table, int32_t n);
