// Native word layout and glyph metrics.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void measure_native_node(int32_t p, bool use_glyph_metrics);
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
