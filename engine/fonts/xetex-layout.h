// Layout interface: layout engines, the font manager and its clean-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

bool usingOpenType(void* engine);
bool usingGraphite(void* engine);
void destroy_font_manager();
void terminate_font_manager();
void release_font_engine(void* engine, int32_t font_area);

}  // namespace qx
