// How the DVI interpretation opens its resources: an environment value, an
// open operation by resource kind that gives an input stream or NULL when the
// file is missing, and a release operation for the environment.
#pragma once

#include "context.h"

enum : int {
    RES_PDF = 0,
    RES_ENC = 1,  // encoding files
    RES_MAP = 2,  // font maps
    RES_TFM = 3,
    RES_VF = 4,
    RES_FONT = 5,  // font programs and PK files
};

struct dvi_hooks {
    void* env;
    qvl_stream* (*open_file)(qvl_ctx* ctx, void* env, int kind, const char* name);
    void (*free_env)(qvl_ctx* ctx, void* env);
};

// The resource hooks made once at start-up: TeX Live's files (searched beside the
// document and in the include folders first) or a tectonic bundle's. Not built yet:
// stubs/dvi/dvi_hooks_stub.cpp stands in (no hooks; every resource is missing).
dvi_hooks* dvi_texlive_hooks_inc(qvl_ctx* ctx, const char* document_dir, const char* include_list);
dvi_hooks* dvi_tectonic_hooks(qvl_ctx* ctx, const char* document_dir);
