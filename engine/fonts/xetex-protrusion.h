// Character protrusion codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

int32_t get_cp_code(internal_font_number f, uint32_t code, int32_t side);
void set_cp_code(internal_font_number f, uint32_t code, int32_t side, int32_t value);
// Forgets every code: called when a run starts.
void reset_cp_codes();

}  // namespace qx
