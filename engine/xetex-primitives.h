// Command modifiers, the primitive table and the display of (command, modifier) pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void print_cmd_chr(uint16_t cmd, int32_t chr_code);

}  // namespace qx
