// Layout interface: layout engines, the font manager and its clean-up.
#include "xetex-layout.h"

#include "xetex-stub.h"

namespace qx {

bool usingOpenType(void* /*engine*/) { not_implemented("usingOpenType"); }
bool usingGraphite(void* /*engine*/) { not_implemented("usingGraphite"); }
void destroy_font_manager() {
    // No native font manager is made before native fonts are loaded: nothing to destroy.
}
void terminate_font_manager() {
    // Likewise: without native fonts there is no font manager to stop.
}
void release_font_engine(void* /*engine*/, int32_t /*font_area*/) { not_implemented("release_font_engine"); }

}  // namespace qx
