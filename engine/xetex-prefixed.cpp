// Assignments: the prefixed commands.
#include "xetex-prefixed.h"

#include "xetex-stub.h"

namespace qx {

void prefixed_command() { not_implemented("prefixed_command"); }

}  // namespace qx
