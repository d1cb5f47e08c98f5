// Expressions: \numexpr, \dimexpr, \glueexpr, \muexpr.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void scan_expr();
int32_t add_or_sub(int32_t x, int32_t y, int32_t max_answer, bool negative);
int32_t quotient(int32_t n, int32_t d);
int32_t fract(int32_t x, int32_t n, int32_t d, int32_t max_answer);

}  // namespace qx
