// String pool: making, comparing and searching strings.
#include "xetex-stringpool.h"

#include "xetex-stub.h"

namespace qx {

int32_t load_pool_strings(int32_t /*spare_size*/) { not_implemented("load_pool_strings"); }
str_number make_string() { not_implemented("make_string"); }
int32_t length(str_number /*s*/) { not_implemented("length"); }
void append_str(str_number /*s*/) { not_implemented("append_str"); }
bool str_eq_buf(str_number /*s*/, int32_t /*k*/) { not_implemented("str_eq_buf"); }
bool str_eq_str(str_number /*s*/, str_number /*t*/) { not_implemented("str_eq_str"); }
str_number search_string(str_number /*search*/) { not_implemented("search_string"); }
str_number slow_make_string() { not_implemented("slow_make_string"); }

}  // namespace qx
