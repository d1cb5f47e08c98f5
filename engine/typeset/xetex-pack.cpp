// Packaging: hpack, vpackage, interline glue, box specifications, margin protrusion.
#include "xetex-pack.h"

#include "xetex-stub.h"

namespace qx {

int32_t hpack(int32_t /*p*/, scaled /*w*/, small_number /*m*/) { not_implemented("hpack"); }
int32_t vpackage(int32_t /*p*/, scaled /*h*/, small_number /*m*/, scaled /*l*/) { not_implemented("vpackage"); }
void append_to_vlist(int32_t /*b*/) { not_implemented("append_to_vlist"); }
void scan_spec(int32_t /*c*/, bool /*three_codes*/) { not_implemented("scan_spec"); }
scaled char_pw(int32_t /*p*/, small_number /*side*/) { not_implemented("char_pw"); }
int32_t new_margin_kern(scaled /*w*/, int32_t /*p*/, small_number /*side*/) { not_implemented("new_margin_kern"); }

}  // namespace qx
