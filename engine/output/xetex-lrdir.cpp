// Mixed-direction reversal at ship-out: edge nodes.
#include "xetex-lrdir.h"

#include "xetex-stub.h"

namespace qx {

int32_t new_edge(small_number /*s*/, scaled /*w*/) { not_implemented("new_edge"); }

}  // namespace qx
