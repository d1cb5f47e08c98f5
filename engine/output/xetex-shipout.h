// XDV output: ship-out of pages, the XDV buffer and the postamble.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void initialize_shipout_variables();
void deinitialize_shipout_variables();
void ship_out(int32_t p);
void finalize_dvi_file();

}  // namespace qx
