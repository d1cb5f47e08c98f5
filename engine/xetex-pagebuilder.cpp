// Page builder.
#include "xetex-pagebuilder.h"

#include "xetex-stub.h"

namespace qx {

void build_page() { not_implemented("build_page"); }
void initialize_pagebuilder_variables() { not_implemented("initialize_pagebuilder_variables"); }

}  // namespace qx
