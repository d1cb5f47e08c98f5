// XDV output: ship-out of pages, the XDV buffer and the postamble.
#include "xetex-shipout.h"

#include "xetex-stub.h"

namespace qx {

void initialize_shipout_variables() { not_implemented("initialize_shipout_variables"); }
void deinitialize_shipout_variables() { not_implemented("deinitialize_shipout_variables"); }
void ship_out(int32_t /*p*/) { not_implemented("ship_out"); }
void finalize_dvi_file() { not_implemented("finalize_dvi_file"); }

}  // namespace qx
