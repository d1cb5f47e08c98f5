// Stand-in for the PDFium figure fence until it is built: no library is looked for
// and no figure is drawn.
#include "pdfium_fence.h"

void pdfium_fence_set_exe_dir(const char*) {}
void pdfium_fence_set_drop_hook(pdfium_drop_hook, void*) {}
void pdfium_fence_set_generation(int) {}
