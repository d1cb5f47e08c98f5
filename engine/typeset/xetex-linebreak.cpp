// Line breaking and line justification.
#include "xetex-linebreak.h"

#include "xetex-stub.h"

namespace qx {

void line_break(bool /*d*/) { not_implemented("line_break"); }
void try_break(int32_t /*pi*/, small_number /*break_type*/) { not_implemented("try_break"); }
int32_t find_protchar_left(int32_t /*l*/, bool /*d*/) { not_implemented("find_protchar_left"); }
int32_t find_protchar_right(int32_t /*l*/, int32_t /*r*/) { not_implemented("find_protchar_right"); }

}  // namespace qx
