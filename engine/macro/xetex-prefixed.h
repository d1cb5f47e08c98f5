// Assignments: the prefixed commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void prefixed_command();

}  // namespace qx
