// Macro calls: matching arguments against the parameter text.
#include "xetex-macrocall.h"

#include "xetex-stub.h"

namespace qx {

void macro_call() { not_implemented("macro_call"); }

}  // namespace qx
