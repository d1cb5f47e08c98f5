// Delimiters and extensible glyphs.
#include "xetex-delim.h"

#include "xetex-stub.h"

namespace qx {

int32_t var_delimiter(int32_t /*d*/, int32_t /*s*/, scaled /*v*/) { not_implemented("var_delimiter"); }
int32_t char_box(internal_font_number /*f*/, int32_t /*c*/) { not_implemented("char_box"); }
int32_t build_opentype_assembly(internal_font_number /*f*/, GlyphAssembly* /*a*/, scaled /*s*/, bool /*horizontal*/) { not_implemented("build_opentype_assembly"); }
void stack_glyph_into_box(int32_t /*b*/, internal_font_number /*f*/, int32_t /*g*/) { not_implemented("stack_glyph_into_box"); }

}  // namespace qx
