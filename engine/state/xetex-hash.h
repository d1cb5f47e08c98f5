// Control-sequence hash and primitive lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

int32_t id_lookup(int32_t j, int32_t l);
int32_t prim_lookup(str_number s);

}  // namespace qx
