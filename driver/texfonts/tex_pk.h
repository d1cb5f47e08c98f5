// PK bitmap fonts: the reader, and the conversion of a PK font into a Type 1
// outline font in PFB form whose glyphs are the exact pixel staircases.
#pragma once

#include <cstddef>
#include <cstdint>

struct tex_pk_glyph {
    uint32_t code;
    int32_t tfm_width;  // fix_word
    int32_t w, h;       // pixels, each at most 4096
    int32_t hoff, voff;
    unsigned char* bitmap;  // w * h bytes, rows from the top, 1 black, 0 white
};

struct tex_pk {
    int32_t design_size;  // fix_word
    uint32_t checksum;
    int32_t hppp, vppp;  // pixels per point, scaled by 2^16
    int32_t glyph_count;
    tex_pk_glyph* glyph[256];
};

enum : int32_t { TEX_PK_MAX_SIZE = 4096 };

// 1 when the bytes start with the PK preamble (247, 89).
int tex_pk_is_pk(const unsigned char* bytes, size_t length);
// The font, or NULL with "reason (offset N)" in message.
tex_pk* tex_pk_load(const unsigned char* bytes, size_t length, char* message, size_t message_size);
void tex_pk_free(tex_pk* pk);
// The glyph name of a code ("exclam", "A", ..., or "x%02X"); buffer holds at least 16 bytes.
const char* tex_pk_glyph_name(uint32_t code, char* buffer);
// Traces the font into a Type 1 font in PFB form: 0 with a newly allocated
// *pfb (free() it), or -1.
int tex_pk_to_type1(const tex_pk* pk, const char* font_name, unsigned char** pfb, size_t* pfb_length);
