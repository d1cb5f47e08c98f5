// Math layout: converting math lists to horizontal lists.
#include "xetex-mlist.h"

#include "xetex-stub.h"

namespace qx {

void mlist_to_hlist() { not_implemented("mlist_to_hlist"); }
void fetch(int32_t /*a*/) { not_implemented("fetch"); }
int32_t clean_box(int32_t /*p*/, small_number /*s*/) { not_implemented("clean_box"); }
int32_t rebox(int32_t /*b*/, scaled /*w*/) { not_implemented("rebox"); }
int32_t math_glue(int32_t /*g*/, scaled /*m*/) { not_implemented("math_glue"); }

}  // namespace qx
