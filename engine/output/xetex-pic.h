// Picture inclusion: \XeTeXpicfile, \XeTeXpdffile and PDF page counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

void load_picture(bool is_pdf);
int32_t count_pdf_file_pages();

}  // namespace qx
