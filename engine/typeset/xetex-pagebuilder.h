// Page builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void build_page();
void initialize_pagebuilder_variables();

}  // namespace qx
