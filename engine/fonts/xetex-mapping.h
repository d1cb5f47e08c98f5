// Font mappings through TECkit.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

int32_t apply_mapping(void* cnv, const UTF16_code* txt, int32_t txt_len);
int32_t apply_tfm_font_mapping(void* cnv, int32_t c);

}  // namespace qx
