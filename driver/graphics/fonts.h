// Fonts (FreeType faces made from font programs in memory), their character
// and glyph-name lookup, and text runs: glyphs grouped into spans that share a
// font and a text matrix.
#pragma once

#include <cstdint>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "context.h"
#include "geometry.h"

struct qvl_font {
    int32_t refs;
    char* name;  // owned; empty when none was given
    int32_t face_index;
    unsigned char* bytes;  // owned copy of the font program
    size_t length;
    FT_Face face;
};

struct qvl_text_item {
    float x, y;       // origin
    int32_t gid;      // negative: not drawn and not bounded
    int32_t unicode;
};

struct qvl_text_span {
    qvl_font* font;  // one reference held
    float a, b, c, d;  // text matrix, no translation
    int32_t unused;
    int32_t len, cap;
    qvl_text_item* items;
    qvl_text_span* next;
};

struct qvl_text {
    int32_t refs;
    qvl_text_span* head;
    qvl_text_span* tail;
};

struct qvl_glyphlist_entry {
    const char* name;
    int32_t unicode;
};

enum : int32_t { QVL_GLYPHLIST_SIZE = 4200 };
// The Adobe Glyph List's single-code-point names, sorted by name in byte order.
extern const qvl_glyphlist_entry qvl_glyphlist[QVL_GLYPHLIST_SIZE];

// The process-wide FreeType library, made on the first font creation.
extern FT_Library qvl_ft_lib;

// ---- fonts ------------------------------------------------------------------
qvl_font* qvl_new_font_from_data(qvl_ctx* ctx, const char* name, const unsigned char* bytes, size_t length,
                                 int face_index);
qvl_font* qvl_new_font_from_buffer(qvl_ctx* ctx, const char* name, qvl_buffer* buffer, int face_index);
qvl_font* qvl_keep_font(qvl_ctx* ctx, qvl_font* font);
void qvl_drop_font(qvl_ctx* ctx, qvl_font* font);
FT_Face qvl_font_ft_face(qvl_ctx* ctx, qvl_font* font);
// Selects every Adobe custom charmap (platform 7, encoding 2) in turn, leaving the last selected.
void qvl_ft_select_adobe_custom_charmap(FT_Face face);
// Glyph index of a code in the current charmap, with the Microsoft Symbol
// fallback (U+F000 + code) for codes up to 255; 0 when there is none.
int qvl_encode_character(qvl_ctx* ctx, qvl_font* font, int code);
int qvl_encode_character_by_glyph_name(qvl_ctx* ctx, qvl_font* font, const char* name);
// Unicode value of a glyph name, or -1.
int name_to_unicode(const char* name);

// ---- text runs --------------------------------------------------------------
qvl_text* qvl_new_text(qvl_ctx* ctx);
qvl_text* qvl_keep_text(qvl_ctx* ctx, qvl_text* text);
void qvl_drop_text(qvl_ctx* ctx, qvl_text* text);
// Appends a glyph; trm's a, b, c, d choose the span and its e, f become the origin.
void qvl_show_glyph(qvl_ctx* ctx, qvl_text* text, qvl_font* font, qvl_matrix trm, int glyph, int unicode);
// Page bounds of the run under ctm from the faces' global boxes, each glyph box
// grown by 1 unit. The context is not used and may be null.
qvl_rect qvl_bound_text(qvl_ctx* ctx, const qvl_text* text, qvl_matrix ctm);
