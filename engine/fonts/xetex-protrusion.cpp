// Character protrusion codes.
#include "xetex-protrusion.h"

#include "xetex-stub.h"

namespace qx {

int32_t get_cp_code(internal_font_number /*f*/, uint32_t /*code*/, int32_t /*side*/) { not_implemented("get_cp_code"); }
void set_cp_code(internal_font_number /*f*/, uint32_t /*code*/, int32_t /*side*/, int32_t /*value*/) { not_implemented("set_cp_code"); }

}  // namespace qx
