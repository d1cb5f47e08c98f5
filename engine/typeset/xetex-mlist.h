// Math layout: converting math lists to horizontal lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void mlist_to_hlist();
void fetch(int32_t a);
int32_t clean_box(int32_t p, small_number s);
int32_t rebox(int32_t b, scaled w);
int32_t math_glue(int32_t g, scaled m);

}  // namespace qx
