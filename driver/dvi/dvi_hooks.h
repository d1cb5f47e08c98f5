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
