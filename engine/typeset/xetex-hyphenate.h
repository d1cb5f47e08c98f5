// Hyphenation: ligature reconstitution, exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

small_number reconstitute(small_number j, small_number n, int32_t bchar, int32_t hchar);
void new_hyph_exceptions();
int32_t max_hyphenatable_length();

}  // namespace qx
