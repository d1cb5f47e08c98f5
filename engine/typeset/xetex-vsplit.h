// Vertical breaking, \vsplit, marks, \showgroups.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

// The actions of do_marks on every mark class.
inline constexpr small_number vsplit_init = 0;    // \vsplit starts: forget the split marks
inline constexpr small_number fire_up_init = 1;   // a page fires up: the bot mark becomes the top mark
inline constexpr small_number fire_up_done = 2;   // the page is cut: a class without a first mark takes the top
inline constexpr small_number destroy_marks = 3;  // the run ends: drop every mark
// The cost of a break that is bad (badness 10000 or more) but not too full.
inline constexpr int32_t deplorable = 100000;

int32_t vert_break(int32_t p, scaled h, scaled d);
int32_t vsplit(int32_t n, scaled h);
int32_t prune_page_top(int32_t p, bool s);
bool do_marks(small_number a, small_number l, int32_t q);
void box_error(int32_t n);
void show_save_groups();

}  // namespace qx
