// Reversed (right-to-left) lists.
#include "xetex-reverse.h"

#include "xetex-stub.h"

namespace qx {

void just_copy(int32_t /*p*/, int32_t /*h*/, int32_t /*t*/) { not_implemented("just_copy"); }
void just_reverse(int32_t /*p*/) { not_implemented("just_reverse"); }

}  // namespace qx
