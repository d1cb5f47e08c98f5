// Vertical breaking, \vsplit, marks, \showgroups.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

int32_t vert_break(int32_t p, scaled h, scaled d);
int32_t vsplit(int32_t n, scaled h);
int32_t prune_page_top(int32_t p, bool s);
bool do_marks(small_number a, small_number l, int32_t q);
void box_error(int32_t n);
void show_save_groups();

}  // namespace qx
