// Font mappings through TECkit.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

int32_t apply_mapping(void* cnv, const UTF16_code* txt, int32_t txt_len);
int32_t apply_tfm_font_mapping(void* cnv, int32_t c);
// Cuts a ":mapping=NAME" off name_of_file and keeps NAME for load_tfm_font_mapping.
void check_for_tfm_font_mapping();
// The byte mapping NAME.tec kept by check_for_tfm_font_mapping, or null when no
// name was kept or it cannot be loaded; the kept name is dropped.
void* load_tfm_font_mapping();

}  // namespace qx
