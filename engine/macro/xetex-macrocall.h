// Macro calls: matching arguments against the parameter text.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void macro_call();

}  // namespace qx
