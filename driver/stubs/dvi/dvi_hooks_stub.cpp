// Stand-in for the DVI resource hooks until they are built: no hooks, so every
// resource counts as missing.
#include "dvi_hooks.h"

dvi_hooks* dvi_texlive_hooks_inc(qvl_ctx*, const char*, const char*) { return nullptr; }
dvi_hooks* dvi_tectonic_hooks(qvl_ctx*, const char*) { return nullptr; }
