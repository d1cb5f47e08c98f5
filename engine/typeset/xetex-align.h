// Alignment: \halign and \valign.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

// Declares the steps that build an alignment, from reading its preamble through rows, spans and
// columns to the finished list.
void init_align();
void align_peek();
void init_row();
void init_span(int32_t p);
void init_col();
bool fin_col();
void fin_row();
void fin_align();
void push_alignment();
void pop_alignment();
void get_preamble_token();
void normal_paragraph();
void do_assignments();

}  // namespace qx
