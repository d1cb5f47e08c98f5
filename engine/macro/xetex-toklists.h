// Token-list scanning: balanced texts, \read, \the and string-to-token conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void scan_left_brace();
void scan_optional_equals();
int32_t scan_toks(bool macro_def, bool xpand);
void scan_general_text();
void read_toks(int32_t n, int32_t r, int32_t j);
int32_t the_toks();
int32_t str_toks_cat(pool_pointer b, small_number cat);
int32_t str_toks(pool_pointer b);
void scan_pdf_ext_toks();

}  // namespace qx
