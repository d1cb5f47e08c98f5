// Building boxes and lists: right braces, \box commands, glue, kerns, paragraphs.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void handle_right_brace();
// The effective tail of the current list: the tail, or the node before it when
// the tail ends a direction segment (\endM). \lastpenalty and its kin read it,
// \unpenalty and its kin remove it.
int32_t effective_tail();
void extra_right_brace();
void off_save();
void begin_box(int32_t box_context);
void scan_box(int32_t box_context);
void box_end(int32_t box_context);
void package(small_number c);
void append_glue();
void append_kern();
void append_penalty();
void delete_last();
void unpackage();
void new_graf(bool indented);
void indent_in_hmode();
void head_for_vmode();
void end_graf();
int32_t norm_min(int32_t h);
// A new horizontal list takes \language (0 outside 1..255) as its current
// language and records it with the hyphen minimums in its prev_graf.
void set_paragraph_language();

}  // namespace qx
