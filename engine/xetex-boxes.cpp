// Building boxes and lists: right braces, \box commands, glue, kerns, paragraphs.
#include "xetex-boxes.h"

#include "xetex-stub.h"

namespace qx {

// Entry points for building boxes, glue, kerns, penalties and paragraphs, with no logic of their
// own: each passes its own name to not_implemented and ignores its arguments. The string has to
// follow any renaming, or the report names the wrong function.
void handle_right_brace() { not_implemented("handle_right_brace"); }
void extra_right_brace() { not_implemented("extra_right_brace"); }
void off_save() { not_implemented("off_save"); }
void begin_box(int32_t /*box_context*/) { not_implemented("begin_box"); }
void scan_box(int32_t /*box_context*/) { not_implemented("scan_box"); }
void box_end(int32_t /*box_context*/) { not_implemented("box_end"); }
void package(small_number /*c*/) { not_implemented("package"); }
void append_glue() { not_implemented("append_glue"); }
void append_kern() { not_implemented("append_kern"); }
void append_penalty() { not_implemented("append_penalty"); }
void delete_last() { not_implemented("delete_last"); }
void unpackage() { not_implemented("unpackage"); }
void new_graf(bool /*indented*/) { not_implemented("new_graf"); }
void indent_in_hmode() { not_implemented("indent_in_hmode"); }
void head_for_vmode() { not_implemented("head_for_vmode"); }
void end_graf() { not_implemented("end_graf"); }
// There is no return statement, so this relies on not_implemented not coming back.
int32_t norm_min(int32_t /*h*/) { not_implemented("norm_min"); }

}  // namespace qx
