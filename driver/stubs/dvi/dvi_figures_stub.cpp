// Stand-in for the figures of the DVI interpretation until they are built: no
// figure is ever seen, so the epoch never moves.
#include "dvi_figures.h"

int dvi_figure_epoch() { return 0; }
