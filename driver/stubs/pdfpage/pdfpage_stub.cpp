// Stand-in for the one-page PDF writer until it is built: unavailable, so "pdf" is
// refused as a page format and figure rendering reports itself missing.
#include <cstdio>

#include "pdfpage.h"

// raster_format_of_string asks this before it accepts "pdf", so false here makes that name
// unknown.
bool pdfpage_available() { return false; }
// The data and length pointers must be valid, as they are written without a check; only cap_dpi
// may be null. The outputs are cleared before the error is returned, so they hold no stale values.
int pdfpage_write(qvl_ctx*, qvl_display_list*, uint64_t, unsigned char** data, size_t* length, double* cap_dpi,
                  double) {
    *data = nullptr;
    *length = 0;
    if (cap_dpi) *cap_dpi = 0;
    return PDFPAGE_WRITER_ERROR;
}
const char* pdfpage_status_name(int status) {
    // The status value is the index, so the order must follow the PDFPAGE status constants: 0
    // gives "ok" and 10 "too_complex". Values below 0 or from PDFPAGE_STATUS_COUNT up give
    // "unknown".
    static const char* const names[] = {"ok",    "writer_error", "font_unsupported", "type1_codes",
                                        "figure", "image",        "fault",            "too_big",
                                        "io",    "pdf_root",     "too_complex"};
    return status >= 0 && status < PDFPAGE_STATUS_COUNT ? names[status] : "unknown";
}
int pdfpage_last_deferred() { return 0; }
int pdfpage_last_deferred_keys(uint64_t*, int) { return 0; }
int pdfpage_last_flattened() { return 0; }
bool pdfpage_render_pending(uint64_t) { return false; }
void pdfpage_reset(qvl_ctx*) {}
void pdfpage_forget_images(qvl_ctx*) {}
void pdfpage_set_page_rule(int) {}
void pdfpage_set_flatten(int) {}
bool pdfpage_flatten_available() { return false; }
bool pdfpage_idle_pending() { return false; }
int pdfpage_idle_step(qvl_ctx*, float) { return 0; }
int pdfpage_render_figure_main(qvl_ctx*, int argc, char**) {
    // A wrong argument count returns 2, which keeps it distinct from the 4 returned for a
    // well-formed call.
    if (argc != 3) return 2;
    std::fprintf(stderr, "[pdfpage] figure rendering is not in this build\n");
    return 4;
}
