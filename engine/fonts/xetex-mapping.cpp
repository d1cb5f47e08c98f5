// Font mappings through TECkit.
#include "xetex-mapping.h"

#include "xetex-stub.h"

namespace qx {

int32_t apply_mapping(void* /*cnv*/, const UTF16_code* /*txt*/, int32_t /*txt_len*/) { not_implemented("apply_mapping"); }
int32_t apply_tfm_font_mapping(void* /*cnv*/, int32_t /*c*/) { not_implemented("apply_tfm_font_mapping"); }

}  // namespace qx
