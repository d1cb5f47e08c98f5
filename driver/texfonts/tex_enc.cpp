// Encoding file reader: "%" comments, "/name" tokens, the vector between "["
// and "]"; everything else is skipped.
#include "tex_enc.h"

#include <cstdio>

namespace {
bool ends_name(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0 || c == '%' || c == '/' || c == '[' || c == ']';
}
}  // namespace

tex_enc* tex_enc_load(qvl_ctx* ctx, qvl_stream* stream) {
    qvl_buffer* text = qvl_stream_read_all(ctx, stream, 4096);
    tex_enc* enc = nullptr;
    qvl_try(ctx) {
        qvl_buffer_append_byte(ctx, text, 0);
        enc = static_cast<tex_enc*>(qvl_calloc(ctx, 1, sizeof(tex_enc)));
    }
    qvl_catch(ctx) {
        qvl_buffer_drop(ctx, text);
        qvl_rethrow(ctx);
    }
    enc->text = text;
    char* p = reinterpret_cast<char*>(text->data);
    char* const end = p + text->len - 1;
    int count = -1;  // -1 until "["
    char* pending_end = nullptr;
    while (p < end) {
        const char c = *p;
        if (c == '%') {
            while (p < end && *p != '\n') p++;
        } else if (c == '[') {
            count = 0;
            p++;
        } else if (c == ']') {
            break;
        } else if (c == '/') {
            // A name runs to its delimiter, which the scan still has to see; it
            // is overwritten with the terminating NUL once it has been passed.
            if (pending_end) *pending_end = 0;
            char* name = ++p;
            while (!ends_name(*p)) p++;
            pending_end = p;
            if (count < 0)
                enc->name = name;
            else if (count < 256)
                enc->glyph[count++] = name;
        } else {
            p++;
        }
    }
    if (pending_end) *pending_end = 0;
    if (count < 256) std::fprintf(stderr, "tex_enc_load: incomplete encoding, %d entries\n", count);
    return enc;
}

const char* tex_enc_get(const tex_enc* enc, int c) { return c >= 0 && c < 256 ? enc->glyph[c] : nullptr; }

void tex_enc_free(qvl_ctx* ctx, tex_enc* enc) {
    if (!enc) return;
    qvl_buffer_drop(ctx, enc->text);
    qvl_free(ctx, enc);
}
