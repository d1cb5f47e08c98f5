// String pool: making, comparing and searching strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

int32_t load_pool_strings(int32_t spare_size);
str_number make_string();
int32_t length(str_number s);
void append_str(str_number s);
bool str_eq_buf(str_number s, int32_t k);
bool str_eq_str(str_number s, str_number t);
str_number search_string(str_number search);
str_number slow_make_string();

}  // namespace qx
