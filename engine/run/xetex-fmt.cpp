// Format file: dumping and loading the tables.
#include "xetex-fmt.h"

#include "xetex-stub.h"

namespace qx {

void store_fmt_file() { not_implemented("store_fmt_file"); }
int32_t load_fmt_file() { not_implemented("load_fmt_file"); }

}  // namespace qx
