// Merging a line's native words at ship-out.
#pragma once

#include <cstdint>
#include "xetex-core.h"

namespace qx {

// Joins the native words of box's list that are separated only by glue (the font's
// own spaces or other glue) and space adjustments into single words of the same
// font, laid out at the width the box sets them to. Penalties, marks, insertions,
// adjusts and non-output whatsits between them follow the merged word, in order.
void merge_native_words(int32_t box);

}  // namespace qx
