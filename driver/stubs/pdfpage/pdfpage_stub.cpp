// Stand-in for the one-page PDF writer until it is built: unavailable, so "pdf" is
// refused as a page format and figure rendering reports itself missing.
#include <cstdio>

#include "pdfpage.h"

bool pdfpage_available() { return false; }
void pdfpage_set_page_rule(int) {}
void pdfpage_set_flatten(int) {}
bool pdfpage_flatten_available() { return false; }
bool pdfpage_idle_pending() { return false; }
int pdfpage_idle_step(qvl_ctx*, float) { return 0; }
int pdfpage_render_figure_main(qvl_ctx*, int argc, char**) {
    if (argc != 3) return 2;
    std::fprintf(stderr, "[pdfpage] figure rendering is not in this build\n");
    return 4;
}
