// Delimiters and extensible glyphs.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

int32_t var_delimiter(int32_t d, int32_t s, scaled v);
int32_t char_box(internal_font_number f, int32_t c);
int32_t build_opentype_assembly(internal_font_number f, GlyphAssembly* a, scaled s, bool horizontal);
void stack_glyph_into_box(int32_t b, internal_font_number f, int32_t g);
// A glyph node of glyph g in native font f, measured by the glyph's own bounds.
int32_t new_glyph_node(internal_font_number f, int32_t g);
// The glyph that native font f gives character c (through a native character made
// and freed again).
int32_t native_char_glyph(internal_font_number f, int32_t c);

}  // namespace qx
