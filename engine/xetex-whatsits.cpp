// Whatsit output: \openout, \write, \closeout and specials.
#include "xetex-whatsits.h"

#include "xetex-stub.h"

namespace qx {

void out_what(int32_t /*p*/) { not_implemented("out_what"); }

}  // namespace qx
