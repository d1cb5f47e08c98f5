// Mixed-direction reversal at ship-out: edge nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

int32_t new_edge(small_number s, scaled w);

}  // namespace qx
