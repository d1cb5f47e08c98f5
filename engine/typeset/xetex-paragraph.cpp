// Insertions, marks, italic corrections, discretionaries and accents.
#include "xetex-paragraph.h"

#include "xetex-stub.h"

namespace qx {

void begin_insert_or_adjust() { not_implemented("begin_insert_or_adjust"); }
void make_mark() { not_implemented("make_mark"); }
void append_italic_correction() { not_implemented("append_italic_correction"); }
void append_discretionary() { not_implemented("append_discretionary"); }
void build_discretionary() { not_implemented("build_discretionary"); }
void make_accent() { not_implemented("make_accent"); }
void align_error() { not_implemented("align_error"); }
void no_align_error() { not_implemented("no_align_error"); }
void omit_error() { not_implemented("omit_error"); }
void cs_error() { not_implemented("cs_error"); }
void do_endv() { not_implemented("do_endv"); }

}  // namespace qx
