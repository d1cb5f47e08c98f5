// Font loading and character nodes (TFM and native fonts).
#include "xetex-fontload.h"

#include "xetex-stub.h"

namespace qx {

internal_font_number read_font_info(int32_t /*u*/, str_number /*nom*/, str_number /*aire*/, scaled /*s*/) { not_implemented("read_font_info"); }
int32_t new_character(internal_font_number /*f*/, UTF16_code /*c*/) { not_implemented("new_character"); }
void char_warning(internal_font_number /*f*/, int32_t /*c*/) { not_implemented("char_warning"); }

}  // namespace qx
