// Figures and images of the DVI interpretation. Not built yet:
// stubs/dvi/dvi_figures_stub.cpp stands in for the figure epoch.
#pragma once

// A counter raised whenever material derived from a figure or font file was found
// stale; the raster output redraws every page when it moves.
int dvi_figure_epoch();
