// Picture inclusion: \XeTeXpicfile, \XeTeXpdffile and PDF page counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include "xetex-core.h"

namespace qx {

// Scans the file name and options of \XeTeXpicfile (false) or \XeTeXpdffile (true)
// and appends the picture node to the current list.
void load_picture(bool is_pdf);
// The page count of the PDF named by the packed file name; 0 when it cannot be opened.
int32_t count_pdf_file_pages();
// Writes picture node p at the current position as a "pdf:image" special.
void pic_out(int32_t p);

}  // namespace qx
