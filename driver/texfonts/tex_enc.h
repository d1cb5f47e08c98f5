// Encoding files: PostScript encoding vectors that give the glyph name of each
// character code of a TeX font.
#pragma once

#include "context.h"

struct tex_enc {
    qvl_buffer* text;        // the file's text, names NUL-terminated in place (owned)
    const char* name;        // the last name before "[", or NULL
    const char* glyph[256];  // NULL where the file gives fewer names
};

tex_enc* tex_enc_load(qvl_ctx* ctx, qvl_stream* stream);
const char* tex_enc_get(const tex_enc* enc, int c);
void tex_enc_free(qvl_ctx* ctx, tex_enc* enc);
