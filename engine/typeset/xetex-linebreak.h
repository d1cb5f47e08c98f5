// Line breaking and line justification.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void line_break(bool d);
void try_break(int32_t pi, small_number break_type);
bool cp_skippable(int32_t p);
int32_t find_protchar_left(int32_t l, bool d);
int32_t find_protchar_right(int32_t l, int32_t r);

}  // namespace qx
