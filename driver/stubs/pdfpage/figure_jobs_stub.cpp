// Stand-in for figure render jobs and the figure child mode until they are
// built: nothing is ever queued, and the child mode reports itself missing.
#include <cstdio>

#include "pdfpage.h"

bool pdfpage_render_pending(uint64_t) { return false; }
bool pdfpage_flatten_available() { return false; }
bool pdfpage_idle_pending() { return false; }
int pdfpage_idle_step(qvl_ctx*, float) { return 0; }
int pdfpage_render_figure_main(qvl_ctx*, int argc, char**) {
    if (argc != 3) return 2;
    std::fprintf(stderr, "[pdfpage] figure rendering is not in this build\n");
    return 4;
}
