// Token-list scanning: balanced texts, \read, \the and string-to-token conversion.
#include "xetex-toklists.h"

#include "xetex-stub.h"

namespace qx {

void scan_left_brace() { not_implemented("scan_left_brace"); }
void scan_optional_equals() { not_implemented("scan_optional_equals"); }
int32_t scan_toks(bool /*macro_def*/, bool /*xpand*/) { not_implemented("scan_toks"); }
void scan_general_text() { not_implemented("scan_general_text"); }
void read_toks(int32_t /*n*/, int32_t /*r*/, int32_t /*j*/) { not_implemented("read_toks"); }
int32_t the_toks() { not_implemented("the_toks"); }
int32_t str_toks_cat(pool_pointer /*b*/, small_number /*cat*/) { not_implemented("str_toks_cat"); }
int32_t str_toks(pool_pointer /*b*/) { not_implemented("str_toks"); }
void scan_pdf_ext_toks() { not_implemented("scan_pdf_ext_toks"); }

}  // namespace qx
