// Conversions (\number, \string, \meaning ...) and string comparison.
#include "xetex-convert.h"

#include "xetex-stub.h"

namespace qx {

void conv_toks() { not_implemented("conv_toks"); }
void compare_strings() { not_implemented("compare_strings"); }

}  // namespace qx
