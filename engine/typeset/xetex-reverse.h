// Reversed (right-to-left) lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void just_copy(int32_t p, int32_t h, int32_t t);
void just_reverse(int32_t p);

}  // namespace qx
