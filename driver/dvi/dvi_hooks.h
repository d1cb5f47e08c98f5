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
// document and in the include folders first) or a tectonic bundle's. The record
// is allocated; engines take their own copies, so its maker releases it with
// dvi_drop_hooks once no engine is still being made from it.
dvi_hooks* dvi_texlive_hooks_inc(qvl_ctx* ctx, const char* document_dir, const char* include_list);
dvi_hooks* dvi_tectonic_hooks(qvl_ctx* ctx, const char* document_dir);
// Releases a record made by the two above: its environment and the record itself.
void dvi_drop_hooks(qvl_ctx* ctx, dvi_hooks* hooks);

// Hooks without touching the resolver's directories.
dvi_hooks dvi_texlive_hooks(qvl_ctx* ctx, const char* document_dir);
// Releases the environment of hooks.
void dvi_free_hooks(qvl_ctx* ctx, dvi_hooks* hooks);
// The kind's name in messages ("RES_PDF" ...).
const char* dvi_resource_kind_name(int kind);
// A copy of hooks for one more DVI context: every context frees its environment,
// so each gets its own copy of the built-in hooks' environment; for other hooks
// the copy leaves the environment to its owner.
dvi_hooks dvi_hooks_copy(qvl_ctx* ctx, const dvi_hooks* hooks);
