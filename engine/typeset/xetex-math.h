// Math lists: building noads in math mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void init_math();
void start_eq_no();
void push_math(int32_t c);
// May return before p is filled.
void scan_math(int32_t p);
void set_math_char(int32_t c);
int32_t new_noad();
int32_t new_style(small_number s);
int32_t new_choice();
void math_limit_switch();
void math_radical();
// r is true when the delimiter number follows directly, as after \radical, and false when the next
// token must supply the delimiter.
void scan_delimiter(int32_t p, bool r);
void math_ac();
void append_choices();
void build_choices();
void sub_sup();
void math_fraction();
void math_left_right();
int32_t fin_mlist(int32_t p);
void after_math();
void flush_math();

}  // namespace qx
