// Mixed-direction reversal at ship-out: edge nodes, reversed segments and the math
// nodes that start and end them.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

// Box subtypes of an hbox's direction mode.
inline constexpr uint16_t box_lr_normal = 0;
inline constexpr uint16_t box_lr_reversed = 1;
inline constexpr uint16_t box_lr_dlist = 2;
// Values of cur_dir.
inline constexpr small_number dir_left_to_right = 0;
inline constexpr small_number dir_right_to_left = 1;

// An edge node of direction s and width w, its edge distance 0.
int32_t new_edge(small_number s, scaled w);
// Reverses the list starting at temp_ptr onto t (null or an edge node) and returns
// the new head; cur_h advances by the widths passed, and glue is measured with the
// box's setting through the caller's accumulators cur_g and cur_glue (and frozen).
int32_t reverse(int32_t this_box, int32_t t, scaled& cur_g, double& cur_glue);
// The math node p of the list being output, linked from prev_p, at left edge
// left_edge: keeps the LR stack, and when p starts a segment of the other direction
// reverses that segment behind a new edge node, which it returns for the list
// output to handle next. Otherwise p becomes a kern, cur_h moves past it, and the
// result is null.
int32_t hlist_out_math(int32_t this_box, int32_t prev_p, int32_t p, scaled left_edge, scaled& cur_g,
                       double& cur_glue);

}  // namespace qx
