// Command modifiers, the primitive table and the display of (command, modifier) pairs.
#include "xetex-primitives.h"

#include "xetex-stub.h"

namespace qx {

void print_cmd_chr(uint16_t /*cmd*/, int32_t /*chr_code*/) { not_implemented("print_cmd_chr"); }

}  // namespace qx
