// Insertions, marks, italic corrections, discretionaries and accents.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void begin_insert_or_adjust();
void make_mark();
void append_italic_correction();
void append_discretionary();
void build_discretionary();
void make_accent();
void align_error();
void no_align_error();
void omit_error();
void cs_error();
void do_endv();

}  // namespace qx
