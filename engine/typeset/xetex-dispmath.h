// Display math: display lines and the return to the paragraph.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

// "$$" in horizontal mode: ends the paragraph so far, measures its last line and
// opens the display's math list with \predisplaysize, \predisplaydirection,
// \displaywidth and \displayindent set in its group.
void init_display();
// The natural width of just_box's line up to its last visible node, plus the
// line's shift and two quads of the current font: \predisplaysize after a
// paragraph. x is the text direction before the display (-1, 0 or 1). Gives
// max_dimen when the position of that node is not fixed (glue of the line's
// order stretches or shrinks before it, or the directions do not match).
scaled last_line_width(int32_t x);
// The closing "$" of an equation number: p is the number's math list. Checks for
// the second "$", packs the number in text style and closes its group; l tells
// a \leqno. Returns the number's box.
int32_t fin_eq_no(int32_t p, bool& l);
// The end of a display: p is its math list, a the number's box (null for none),
// l true for \leqno, danger true when the math fonts were missing, j the
// prototype box (null for none). Appends the display with its skips and
// penalties to the enclosing vertical list and resumes the paragraph.
void fin_display(int32_t p, int32_t a, bool l, bool danger, int32_t j);
// Appends display line b (a display, a number, or both packed together) moved
// right by d to the enclosing vertical list, laid out for \predisplaydirection.
void app_display(int32_t j, int32_t b, scaled d);
// Reads the second "$" of the "$$" that ends a display (after a math list or a display
// alignment alike); anything else is an error and is read again.
void check_display_end();
// Back to horizontal mode after a display (also after a display alignment).
void resume_after_display();

}  // namespace qx
