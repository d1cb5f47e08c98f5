// Internal quantities fetched by the scanners.
#include "xetex-internal.h"

#include "xetex-stub.h"

namespace qx {

void scan_something_internal(small_number /*level*/, bool /*negative*/) { not_implemented("scan_something_internal"); }
void scan_font_ident() { not_implemented("scan_font_ident"); }
void find_font_dimen(bool /*writing*/) { not_implemented("find_font_dimen"); }

}  // namespace qx
