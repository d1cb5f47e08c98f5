// The resource manager of the DVI interpretation: the cache of font maps, TeX
// fonts (TFM metrics, virtual fonts, encodings) and the other resources a page
// loads from outside its stream. Records are made on first use and kept until
// the manager is freed.
//
// Font programs are held in font-file slots, one per file and face index, each
// with the identity (device, inode, size, modification time) of the file it was
// loaded from: a slot whose file changed on disk is loaded again (font_check).
// Images live in dvi_figures.cpp, PK requests in the PK unit.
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
    uint8_t glyphs_reported;  // glyph arrays named it: reported once
    size_t name_length;  // names from font definitions may hold NUL bytes: compared over this length
    dvi_tex_font* next;
};

// What identifies a file on disk: two files are the same when their present
// flags agree and, when present, device, inode, size and modification time
// (seconds and nanoseconds) agree. Change times are kept but not compared: a
// change of permissions is no change of content.
struct file_identity {
    uint8_t present;
    uint64_t id[7];  // device, inode, size, mtime s, ctime s, mtime ns, ctime ns
};

void file_identity_of(const char* path, file_identity* identity);
bool file_identity_same(const file_identity& a, const file_identity& b);

struct dvi_xdv_font_slot {
    char* name;  // the file name as given
    uint32_t face_index;
    qvl_font* font;  // NULL when the file was not found or did not load
    file_identity identity;
    char* resolved;  // the path the name resolved to, NULL before the first resolution
    dvi_xdv_font_slot* next;
    uint8_t misuse_reported;  // a character instruction named it: reported once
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

// The font program of a file and face index, through its slot (made on first use;
// a later call re-checks the file). NULL when the file is missing; a file that
// does not load throws. The slot is stored through slot_out when given.
qvl_font* dvi_resmanager_get_qvl_font(qvl_ctx* ctx, dvi_resmanager* manager, const char* file_name, size_t length,
                                      uint32_t face_index, dvi_xdv_font_slot** slot_out);
// The slot for a native font definition.
dvi_xdv_font_slot* dvi_resmanager_get_xdv_font(qvl_ctx* ctx, dvi_resmanager* manager, const char* file_name,
                                               size_t length, uint32_t face_index);
qvl_font* dvi_xdv_font_slot_font(const dvi_xdv_font_slot* slot);
const char* dvi_xdv_font_slot_file(const dvi_xdv_font_slot* slot);  // "(none)" for NULL
// Opens the file as RES_FONT and makes a font of it (PK files traced into Type 1
// first); NULL when the file is missing.
qvl_font* load_qvl_font(qvl_ctx* ctx, dvi_resmanager* manager, const char* file_name, uint32_t face_index);
// The slot's file identity now; resolve asks the resolver again for its path.
void font_identity(dvi_xdv_font_slot* slot, int resolve, file_identity* identity);
// 1 when the slot's file changed: the font is loaded again and the figure epoch raised.
int font_check(qvl_ctx* ctx, dvi_resmanager* manager, dvi_xdv_font_slot* slot, int resolve);
