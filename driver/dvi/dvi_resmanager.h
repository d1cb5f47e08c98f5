// The resource manager of the DVI interpretation: the cache of font maps, TeX
// fonts (TFM metrics, virtual fonts, encodings) and the other resources a page
// loads from outside its stream. Records are made on first use and kept until
// the manager is freed.
//
// This holds the TeX-font side: font maps, TFM, VF and encodings. Font
// programs (font-file slots), images and PK requests have their fields here
// and are filled in by the code that loads them.
#pragma once

#include <cstdint>

#include "context.h"
#include "dvi_hooks.h"
#include "tex_enc.h"
#include "tex_fontmap.h"
#include "tex_tfm.h"
#include "tex_vf.h"

struct qvl_font;
struct pk_request;
struct dvi_xdv_font_slot;
struct dvi_image_entry;

struct dvi_tex_font {
    char* name;
    tex_tfm* tfm;
    tex_enc* encoding;  // shared with the encodings list
    tex_vf* vf;
    int32_t* glyph_cache;  // 256 glyph ids, -1 = not looked up; allocated on first use
    qvl_font* cache_font;  // the font program the cache was filled for
    qvl_font* font;        // font program (a reference is held) or NULL
    uint8_t mapped;        // the font map gave this font a font file
    pk_request* pk;
    uint8_t dropped;
    size_t name_length;  // names from font definitions may hold NUL bytes: compared over this length
    dvi_tex_font* next;
};

struct dvi_enc_entry {
    char* name;
    tex_enc* enc;  // NULL when the file is missing or failed to load
    dvi_enc_entry* next;
};

struct dvi_resmanager {
    dvi_hooks hooks;
    dvi_tex_font* tex_fonts;  // newest first
    dvi_enc_entry* encodings;
    dvi_xdv_font_slot* font_slots;
    dvi_image_entry* images;
    tex_fontmap* fontmap;
    pk_request* pk_requests;
    uint8_t pk_ready;
    uint8_t pk_news;
    int64_t last_pk_poll;
    int32_t vf_depth;  // virtual fonts being read, one inside another
};

// How deep virtual fonts may name virtual fonts; a deeper one is not read.
enum : int32_t { DVI_VF_DEPTH_LIMIT = 32 };

// Makes the manager and loads the font maps "pdftex.map", "kanjix.map" and
// "ckx.map" (each may be missing); a map read error propagates.
dvi_resmanager* dvi_resmanager_new(qvl_ctx* ctx, dvi_hooks hooks);
void dvi_resmanager_free(qvl_ctx* ctx, dvi_resmanager* manager);
// The record of the TeX font with this name (compared byte for byte over the
// length); never NULL. Load problems become warnings.
dvi_tex_font* dvi_resmanager_get_tex_font(qvl_ctx* ctx, dvi_resmanager* manager, const char* name, size_t length);
// The manager as the resolver of a VF's fonts.
tex_vf_font_resolver dvi_resmanager_vf_fonts(dvi_resmanager* manager);
// The encoding read from this file, or NULL (errors are swallowed, and remembered).
tex_enc* dvi_resmanager_get_tex_enc(qvl_ctx* ctx, dvi_resmanager* manager, const char* file_name);
