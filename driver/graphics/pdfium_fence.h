// The PDFium figure fence: where the PDFium library is looked for, the figures it
// draws (PDF pages, EPS and PS after conversion) and the hook told about figures
// that cannot be drawn. Not built yet: stubs/graphics/pdfium_fence_stub.cpp stands
// in (the fence is never available, so such figures are reported dropped).
#pragma once

#include "context.h"
#include "geometry.h"

struct qvl_device;

void pdfium_fence_set_exe_dir(const char* directory);
typedef int (*pdfium_drop_hook)(const char* figure, const char* reason, void* user);
void pdfium_fence_set_drop_hook(pdfium_drop_hook hook, void* user);
// The typesetting generation figures are drawn for (it stamps drop reports).
void pdfium_fence_set_generation(int generation);

// 1 when the fence is switched on (QUARVELLE_PDF_FENCE absent or not "off") and
// PDFium loads.
int pdfium_fence_enabled();
// "fence_off", the loader's reason ("lib_unloadable" by default), or NULL when the
// fence is available.
const char* pdfium_fence_unavailable_reason();
// Prints the drop line for the reason (NULL counts as "unknown") and tells the
// drop hook; the hook's result, else the printed length.
int pdfium_fence_report_drop(const char* figure, const char* reason);
// Draws page `page` of a PDF figure through `placement` (big points, y upward);
// 1 when drawn.
int pdfium_fence_embed_pdf(qvl_ctx* ctx, qvl_device* device, const char* path, int page, const qvl_matrix* placement);
// Draws an EPS or PS figure (width and height NaN when not given); 1 when drawn.
int pdfium_fence_embed_eps(qvl_ctx* ctx, qvl_device* device, const char* path, const qvl_matrix* placement, float width,
                           float height);
