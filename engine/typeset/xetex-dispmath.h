// Display math: display lines and the return to the paragraph.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void app_display(int32_t j, int32_t b, scaled d);
void resume_after_display();

}  // namespace qx
