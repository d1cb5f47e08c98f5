// Display math: display lines and the return to the paragraph.
#include "xetex-dispmath.h"

#include "xetex-stub.h"

namespace qx {

void app_display(int32_t /*j*/, int32_t /*b*/, scaled /*d*/) { not_implemented("app_display"); }
void resume_after_display() { not_implemented("resume_after_display"); }

}  // namespace qx
