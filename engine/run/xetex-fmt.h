// Format file: dumping and loading the tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void store_fmt_file();
int32_t load_fmt_file();

}  // namespace qx
