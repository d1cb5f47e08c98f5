// Picture inclusion: \XeTeXpicfile, \XeTeXpdffile and PDF page counts.
#include "xetex-pic.h"

#include "xetex-stub.h"

namespace qx {

void load_picture(bool /*is_pdf*/) { not_implemented("load_picture"); }
int32_t count_pdf_file_pages() { not_implemented("count_pdf_file_pages"); }

}  // namespace qx
