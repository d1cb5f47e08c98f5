// The one-page PDF writer as the rest of the driver sees it. Not built yet:
// stubs/pdfpage/pdfpage_stub.cpp stands in (no PDF pages; "pdf" is refused).
#pragma once

#include "context.h"

bool pdfpage_available();
void pdfpage_set_page_rule(int on);
void pdfpage_set_flatten(int on);
bool pdfpage_flatten_available();
bool pdfpage_idle_pending();
int pdfpage_idle_step(qvl_ctx* ctx, float scale);
int pdfpage_render_figure_main(qvl_ctx* ctx, int argc, char** argv);
