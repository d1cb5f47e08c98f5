// The PDFium figure fence: where the PDFium library is looked for, and the hook
// told about figures that cannot be drawn. Not built yet:
// stubs/graphics/pdfium_fence_stub.cpp stands in.
#pragma once

void pdfium_fence_set_exe_dir(const char* directory);
typedef int (*pdfium_drop_hook)(const char* figure, const char* reason, void* user);
void pdfium_fence_set_drop_hook(pdfium_drop_hook hook, void* user);
// The typesetting generation figures are drawn for (it stamps drop reports).
void pdfium_fence_set_generation(int generation);
