// Mixed-direction reversal at ship-out: edge nodes.
#include "xetex-lrdir.h"

namespace qx {

}  // namespace qx
