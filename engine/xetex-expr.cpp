// Expressions: \numexpr, \dimexpr, \glueexpr, \muexpr.
#include "xetex-expr.h"

#include "xetex-stub.h"

namespace qx {

void scan_expr() { not_implemented("scan_expr"); }
int32_t add_or_sub(int32_t /*x*/, int32_t /*y*/, int32_t /*max_answer*/, bool /*negative*/) { not_implemented("add_or_sub"); }
int32_t quotient(int32_t /*n*/, int32_t /*d*/) { not_implemented("quotient"); }
int32_t fract(int32_t /*x*/, int32_t /*n*/, int32_t /*d*/, int32_t /*max_answer*/) { not_implemented("fract"); }

}  // namespace qx
