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

}  // namespace qx
