// Font mappings through TECkit: a compiled mapping (".tec") that rewrites the text
// of a font. Native fonts map UTF-16 to UTF-16 ("mapping=" in the font name);
// TFM fonts map the other way, Unicode to a byte, to find a character's code
// (":mapping=" after the TFM name).
//
// State: mapped_text and its size in bytes hold the output of the last
// apply_mapping, read by the caller right after; the saved TFM mapping name lives
// from check_for_tfm_font_mapping to load_tfm_font_mapping. A converter belongs to
// its font entry.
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
// The converter of the mapping file named by [name, name_end) + ".tec", or null
// (with a warning) when it cannot be found or used. A byte mapping converts
// Unicode to bytes, in the mapping's reverse direction.
void* load_mapping_file(const char* name, const char* name_end, bool byte_mapping);

}  // namespace qx
