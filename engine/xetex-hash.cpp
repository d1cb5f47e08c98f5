// Control-sequence hash and primitive lookup.
#include "xetex-hash.h"

#include "xetex-stub.h"

namespace qx {

int32_t id_lookup(int32_t /*j*/, int32_t /*l*/) { not_implemented("id_lookup"); }
int32_t prim_lookup(str_number /*s*/) { not_implemented("prim_lookup"); }

}  // namespace qx
