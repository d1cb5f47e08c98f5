// Sparse registers (numbers above 255 and mark classes).
#include "xetex-sparse.h"

#include "xetex-stub.h"

namespace qx {

void new_index(uint16_t /*i*/, int32_t /*q*/) { not_implemented("new_index"); }
void find_sa_element(small_number /*t*/, int32_t /*n*/, bool /*w*/) { not_implemented("find_sa_element"); }
void delete_sa_ref(int32_t /*q*/) { not_implemented("delete_sa_ref"); }
void sa_destroy(int32_t /*p*/) { not_implemented("sa_destroy"); }
void sa_save(int32_t /*p*/) { not_implemented("sa_save"); }
void sa_def(int32_t /*p*/, int32_t /*e*/) { not_implemented("sa_def"); }
void sa_w_def(int32_t /*p*/, int32_t /*w*/) { not_implemented("sa_w_def"); }
void gsa_def(int32_t /*p*/, int32_t /*e*/) { not_implemented("gsa_def"); }
void gsa_w_def(int32_t /*p*/, int32_t /*w*/) { not_implemented("gsa_w_def"); }
void sa_restore() { not_implemented("sa_restore"); }

}  // namespace qx
