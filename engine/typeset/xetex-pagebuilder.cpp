// Page builder.
#include "xetex-pagebuilder.h"

#include "xetex-globals.h"
#include "xetex-nodes.h"
#include "xetex-stub.h"

namespace qx {

void build_page() {
    // Nothing to contribute: the page stays as it is.
    if (link(contrib_head) == null_pointer || output_active) return;
    not_implemented("build_page");
}
void initialize_pagebuilder_variables() { page_max_depth = 0; }

}  // namespace qx
