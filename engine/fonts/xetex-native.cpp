// Native word layout and glyph metrics.
#include "xetex-native.h"

#include "xetex-stub.h"

namespace qx {

void measure_native_node(int32_t /*p*/, bool /*use_glyph_metrics*/) { not_implemented("measure_native_node"); }
void measure_native_glyph(int32_t /*p*/, bool /*use_glyph_metrics*/) { not_implemented("measure_native_glyph"); }
int32_t map_char_to_glyph(internal_font_number /*f*/, int32_t /*c*/) { not_implemented("map_char_to_glyph"); }
uint16_t real_get_native_glyph(int32_t /*p*/, uint32_t /*index*/) { not_implemented("real_get_native_glyph"); }
void get_native_char_sidebearings(internal_font_number /*f*/, int32_t /*c*/, scaled* /*lsb*/, scaled* /*rsb*/) { not_implemented("get_native_char_sidebearings"); }
void get_native_char_height_depth(internal_font_number /*f*/, int32_t /*c*/, scaled* /*height*/, scaled* /*depth*/) { not_implemented("get_native_char_height_depth"); }
scaled getnativecharwd(internal_font_number /*f*/, int32_t /*c*/) { not_implemented("getnativecharwd"); }
scaled getnativecharht(internal_font_number /*f*/, int32_t /*c*/) { not_implemented("getnativecharht"); }
scaled getnativechardp(internal_font_number /*f*/, int32_t /*c*/) { not_implemented("getnativechardp"); }
scaled getnativecharic(internal_font_number /*f*/, int32_t /*c*/) { not_implemented("getnativecharic"); }
scaled real_get_native_italic_correction(int32_t /*p*/) { not_implemented("real_get_native_italic_correction"); }
scaled real_get_native_glyph_italic_correction(int32_t /*p*/) { not_implemented("real_get_native_glyph_italic_correction"); }
scaled get_glyph_bounds(internal_font_number /*f*/, int32_t /*edge*/, int32_t /*g*/) { not_implemented("get_glyph_bounds"); }
int32_t real_get_native_word_cp(int32_t /*p*/, int32_t /*side*/) { not_implemented("real_get_native_word_cp"); }

}  // namespace qx
