// Stand-in for image and figure placement until it is built: no figure is placed.
#include "dvi_images.h"

const char* parse_pdf_string(const char* start, const char* end, char* out, size_t size) {
    size_t n = 0;
    int depth = 0;
    const char* p = start;
    for (; p < end; p++) {
        char c = *p;
        if (c == '\\' && p + 1 < end) {
            c = *++p;
        } else if (c == '(') {
            depth++;
        } else if (c == ')' && depth-- == 0) {
            break;
        }
        if (n + 1 < size) out[n++] = c;
    }
    if (size) out[n] = 0;
    return p < end ? p + 1 : p;
}
int embed_graphics(qvl_ctx*, dvi_context*, dvi_state*, const special_xform*, const char*) { return 0; }
