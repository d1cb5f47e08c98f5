// The one-page PDF writer as the rest of the driver sees it: pdfpage_write turns
// one page's display list into a self-contained PDF in memory, or answers a
// status that makes the raster output write the page as PNG instead. Pictures
// are embedded (image_embed.cpp); PDF figures are kept as forms of a carrier
// made by PDFium (fig_import.cpp) or flattened by a child process
// (figure_jobs.cpp), whose work the main loop advances with pdfpage_idle_step.
#pragma once

#include "context.h"

#include <cstddef>
#include <cstdint>

struct qvl_display_list;

// Status codes of a page write; pdfpage_status_name gives their names.
enum : int {
    PDFPAGE_OK = 0,
    PDFPAGE_WRITER_ERROR = 1,
    PDFPAGE_FONT_UNSUPPORTED = 2,
    PDFPAGE_TYPE1_CODES = 3,
    PDFPAGE_FIGURE = 4,
    PDFPAGE_IMAGE = 5,
    PDFPAGE_FAULT = 6,
    PDFPAGE_TOO_BIG = 7,
    PDFPAGE_IO = 8,
    PDFPAGE_PDF_ROOT = 9,
    PDFPAGE_TOO_COMPLEX = 10,
    PDFPAGE_STATUS_COUNT = 11,
};

bool pdfpage_available();
// Writes the page as a one-page PDF in memory; on PDFPAGE_OK the caller owns
// *data (released with free). max_bytes 0: no ceiling.
int pdfpage_write(qvl_ctx* ctx, qvl_display_list* list, uint64_t max_bytes, unsigned char** data, size_t* length,
                  double* cap_dpi, double session_dpi);
const char* pdfpage_status_name(int status);
int pdfpage_last_deferred();
int pdfpage_last_deferred_keys(uint64_t* keys, int capacity);
int pdfpage_last_flattened();
bool pdfpage_render_pending(uint64_t key);
// Frees every cached product and held font; the settings stay.
void pdfpage_reset(qvl_ctx* ctx);
void pdfpage_forget_images(qvl_ctx* ctx);
void pdfpage_set_page_rule(int on);
void pdfpage_set_flatten(int on);
bool pdfpage_flatten_available();
bool pdfpage_idle_pending();
int pdfpage_idle_step(qvl_ctx* ctx, float scale);
int pdfpage_render_figure_main(qvl_ctx* ctx, int argc, char** argv);

// The resource cache's general limit (64 MiB at start); evicts at once.
void pdfpage_set_cache_limit(uint64_t bytes);
uint64_t pdfpage_cache_bytes();
int pdfpage_cache_entries();
