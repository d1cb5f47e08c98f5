// Extensions (\openout, \write, \special ...) and the end of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void new_whatsit(small_number s, small_number w);
void new_write_whatsit(small_number w);
void do_extension();
void close_files_and_terminate();
str_number tokens_to_string(int32_t p);

}  // namespace qx
