// Internal quantities fetched by the scanners.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void scan_something_internal(small_number level, bool negative);
void scan_font_ident();
void find_font_dimen(bool writing);

}  // namespace qx
