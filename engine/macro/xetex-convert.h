// Conversions (\number, \string, \meaning ...) and string comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void conv_toks();
void compare_strings();

}  // namespace qx
