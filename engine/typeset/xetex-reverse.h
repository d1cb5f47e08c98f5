// Reversed (right-to-left) lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

// Appends to node h a copy of the list from p made only of the nodes that carry
// width (characters, boxes without their contents, rules, kerns, math nodes,
// glue, whatsits), and links the copy's last node to t.
void just_copy(int32_t p, int32_t h, int32_t t);
// p is a begin marker whose segment runs against cur_dir: the list after p
// (copied first when link(temp_head) is null, taken over otherwise) is reversed
// up to the marker's matching end into a list that becomes link(temp_head), an
// edge node carrying the end marker's width closing the reversed segment.
void just_reverse(int32_t p);

}  // namespace qx
