// Mixed-direction reversal at ship-out: edge nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

}  // namespace qx
