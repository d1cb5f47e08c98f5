// Page builder.
#include "xetex-pagebuilder.h"

#include "xetex-globals.h"
#include "xetex-stub.h"

namespace qx {

// Sets page_max_depth to 0 at initialization; build_page goes to not_implemented.
void build_page() { not_implemented("build_page"); }
void initialize_pagebuilder_variables() { page_max_depth = 0; }

}  // namespace qx
