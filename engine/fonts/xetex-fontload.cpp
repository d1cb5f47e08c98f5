// Font loading and character nodes (TFM and native fonts).
#include "xetex-fontload.h"

#include "xetex-stub.h"

namespace qx {

internal_font_number read_font_info(int32_t /*u*/, str_number /*nom*/, str_number /*aire*/, scaled /*s*/) { not_implemented("read_font_info"); }
int32_t new_character(internal_font_number /*f*/, UTF16_code /*c*/) { not_implemented("new_character"); }
int32_t new_native_character(internal_font_number /*f*/, UnicodeScalar /*c*/) { not_implemented("new_native_character"); }
int32_t new_native_word_node(internal_font_number /*f*/, int32_t /*n*/) { not_implemented("new_native_word_node"); }
void do_locale_linebreaks(int32_t /*s*/, int32_t /*len*/) { not_implemented("do_locale_linebreaks"); }
void char_warning(internal_font_number /*f*/, int32_t /*c*/) { not_implemented("char_warning"); }

}  // namespace qx
