// SyncTeX recorder.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void synctex_init_command();
void synctex_start_input();
void synctex_end_file_reading();
void synctex_terminate();

}  // namespace qx
