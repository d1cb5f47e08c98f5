// Whatsit output: \openout, \write, \closeout and specials.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void out_what(int32_t p);

}  // namespace qx
