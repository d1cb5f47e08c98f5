// Hyphenation: ligature reconstitution, exceptions.
#include "xetex-hyphenate.h"

#include "xetex-stub.h"

namespace qx {

small_number reconstitute(small_number /*j*/, small_number /*n*/, int32_t /*bchar*/, int32_t /*hchar*/) { not_implemented("reconstitute"); }
void new_hyph_exceptions() { not_implemented("new_hyph_exceptions"); }
int32_t max_hyphenatable_length() { not_implemented("max_hyphenatable_length"); }

}  // namespace qx
