// Stand-in for the DVI interpreter until it is built: nothing is drawn, so no font
// is ever dropped.
#include "dvi_interp.h"

void dvi_set_font_drop_hook(dvi_font_drop_hook) {}
