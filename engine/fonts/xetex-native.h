// Native word layout and glyph metrics.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void measure_native_node(int32_t p, bool use_glyph_metrics);
// Lays the node out again at the width already stored in it (box output has
// stretched or shrunk it), spreading the difference over its spaces or glyphs.
void store_justified_native_glyphs(int32_t p);
void measure_native_glyph(int32_t p, bool use_glyph_metrics);
int32_t map_char_to_glyph(internal_font_number f, int32_t c);
uint16_t real_get_native_glyph(int32_t p, uint32_t index);
void get_native_char_sidebearings(internal_font_number f, int32_t c, scaled* lsb, scaled* rsb);
void get_native_char_height_depth(internal_font_number f, int32_t c, scaled* height, scaled* depth);
scaled getnativecharwd(internal_font_number f, int32_t c);
scaled getnativecharht(internal_font_number f, int32_t c);
scaled getnativechardp(internal_font_number f, int32_t c);
scaled getnativecharic(internal_font_number f, int32_t c);
scaled real_get_native_italic_correction(int32_t p);
scaled real_get_native_glyph_italic_correction(int32_t p);
scaled get_glyph_bounds(internal_font_number f, int32_t edge, int32_t g);
int32_t real_get_native_word_cp(int32_t p, int32_t side);

}  // namespace qx
