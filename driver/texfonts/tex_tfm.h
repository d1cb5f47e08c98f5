// TeX font metric (TFM) files: what the DVI interpreter reads of them.
//
// A TFM file may come from the document folder, so every index taken from a
// character info word is checked against its table; an index outside its table
// reads as 0.
#pragma once

#include <cstdint>

#include "context.h"

struct tex_tfm {
    uint32_t checksum;
    uint16_t bc;          // first character
    uint16_t ec;          // last character
    int32_t design_size;  // fix_word, header word 1
    uint32_t* body;       // the (lf - 6) words after the length header (owned)
    // Pointers into body; these five tables are in native byte order.
    const uint32_t* char_info;  // ec - bc + 1 words
    const int32_t* width;
    const int32_t* height;
    const int32_t* depth;
    const int32_t* italic;
    int32_t param[7];  // parameters 1 to 7; 0 past the file's own count
    int32_t ascent;    // largest height, at least 0
    int32_t descent;   // largest depth, at least 0
    // Table sizes, for bounds checks of the indices inside character infos.
    uint16_t nw, nh, nd, ni;
};

tex_tfm* tex_tfm_load(qvl_ctx* ctx, qvl_stream* stream);
void tex_tfm_free(qvl_ctx* ctx, tex_tfm* tfm);

// Scaled values are (value * design size) >> 20, kept to 32 bits.
int32_t tex_tfm_ascent(const tex_tfm* tfm);
int32_t tex_tfm_descent(const tex_tfm* tfm);
uint32_t tex_tfm_checksum(const tex_tfm* tfm);
int tex_tfm_first_char(const tex_tfm* tfm);
int tex_tfm_last_char(const tex_tfm* tfm);
int32_t tex_tfm_design_size(const tex_tfm* tfm);
int32_t tex_tfm_space(const tex_tfm* tfm);
int32_t tex_tfm_space_stretch(const tex_tfm* tfm);
int32_t tex_tfm_space_shrink(const tex_tfm* tfm);
int32_t tex_tfm_quad(const tex_tfm* tfm);
// Per character; 0 for a code outside bc..ec. Width, height and depth are
// unscaled fix_words, the italic correction is scaled.
int32_t tex_tfm_char_width(const tex_tfm* tfm, int c);
int32_t tex_tfm_char_height(const tex_tfm* tfm, int c);
int32_t tex_tfm_char_depth(const tex_tfm* tfm, int c);
int32_t tex_tfm_italic_corr(const tex_tfm* tfm, int c);
