// Stand-in for the PDF code interpreter until it is built: PDF code is not carried out.
#include "dvi_pdfcode.h"

int pdf_code(qvl_ctx*, dvi_context*, dvi_state*, const char*, const char*) { return 0; }
int pdf_content(qvl_ctx*, dvi_context*, dvi_state*, const char*, const char*) { return 0; }
float pattern_tile_coverage(qvl_ctx*, const char*, size_t, float*, int*, float, float) { return -1.0f; }
