// Math lists: building noads in math mode.
#include "xetex-math.h"

#include "xetex-stub.h"

namespace qx {

void init_math() { not_implemented("init_math"); }
void start_eq_no() { not_implemented("start_eq_no"); }
void push_math(int32_t /*c*/) { not_implemented("push_math"); }
void scan_math(int32_t /*p*/) { not_implemented("scan_math"); }
void set_math_char(int32_t /*c*/) { not_implemented("set_math_char"); }
int32_t new_noad() { not_implemented("new_noad"); }
int32_t new_style(small_number /*s*/) { not_implemented("new_style"); }
int32_t new_choice() { not_implemented("new_choice"); }
void math_limit_switch() { not_implemented("math_limit_switch"); }
void math_radical() { not_implemented("math_radical"); }
void scan_delimiter(int32_t /*p*/, bool /*r*/) { not_implemented("scan_delimiter"); }
void math_ac() { not_implemented("math_ac"); }
void append_choices() { not_implemented("append_choices"); }
void build_choices() { not_implemented("build_choices"); }
void sub_sup() { not_implemented("sub_sup"); }
void math_fraction() { not_implemented("math_fraction"); }
void math_left_right() { not_implemented("math_left_right"); }
int32_t fin_mlist(int32_t /*p*/) { not_implemented("fin_mlist"); }
void after_math() { not_implemented("after_math"); }
void flush_math() { not_implemented("flush_math"); }

}  // namespace qx
