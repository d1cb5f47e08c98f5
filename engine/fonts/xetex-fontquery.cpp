// Native font queries for primitives (features, scripts, glyph names).
#include "xetex-fontquery.h"

#include "xetex-stub.h"

namespace qx {

int32_t map_glyph_to_index(internal_font_number /*f*/) { not_implemented("map_glyph_to_index"); }
int32_t get_font_char_range(internal_font_number /*f*/, bool /*first*/) { not_implemented("get_font_char_range"); }
int32_t ot_font_get(int32_t /*what*/, void* /*engine*/) { not_implemented("ot_font_get"); }
int32_t ot_font_get_1(int32_t /*what*/, void* /*engine*/, int32_t /*param*/) { not_implemented("ot_font_get_1"); }
int32_t ot_font_get_2(int32_t /*what*/, void* /*engine*/, int32_t /*param1*/, int32_t /*param2*/) { not_implemented("ot_font_get_2"); }
int32_t ot_font_get_3(int32_t /*what*/, void* /*engine*/, int32_t /*param1*/, int32_t /*param2*/, int32_t /*param3*/) { not_implemented("ot_font_get_3"); }
int32_t gr_font_get_named(int32_t /*what*/, void* /*engine*/) { not_implemented("gr_font_get_named"); }
int32_t gr_font_get_named_1(int32_t /*what*/, void* /*engine*/, int32_t /*param*/) { not_implemented("gr_font_get_named_1"); }
int32_t aat_font_get(int32_t /*what*/, void* /*engine*/) { not_implemented("aat_font_get"); }
int32_t aat_font_get_1(int32_t /*what*/, void* /*engine*/, int32_t /*param*/) { not_implemented("aat_font_get_1"); }
int32_t aat_font_get_2(int32_t /*what*/, void* /*engine*/, int32_t /*param1*/, int32_t /*param2*/) { not_implemented("aat_font_get_2"); }
int32_t aat_font_get_named(int32_t /*what*/, void* /*engine*/) { not_implemented("aat_font_get_named"); }
int32_t aat_font_get_named_1(int32_t /*what*/, void* /*engine*/, int32_t /*param*/) { not_implemented("aat_font_get_named_1"); }
void aat_print_font_name(int32_t /*what*/, void* /*engine*/, int32_t /*param1*/, int32_t /*param2*/) { not_implemented("aat_print_font_name"); }
void gr_print_font_name(int32_t /*what*/, void* /*engine*/, int32_t /*param1*/, int32_t /*param2*/) { not_implemented("gr_print_font_name"); }
void print_glyph_name(internal_font_number /*f*/, int32_t /*g*/) { not_implemented("print_glyph_name"); }

}  // namespace qx
