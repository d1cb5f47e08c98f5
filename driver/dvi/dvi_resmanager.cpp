// Resource manager: font maps, TeX fonts and encodings.
#include "dvi_resmanager.h"

#include <cstring>

namespace {

qvl_stream* open_resource(qvl_ctx* ctx, dvi_resmanager* m, int kind, const char* name) {
    if (!m->hooks.open_file) return nullptr;
    return m->hooks.open_file(ctx, m->hooks.env, kind, name);
}

// Opens the font's file of this kind and reads it with load; a missing file
// gives NULL, an error a warning and NULL.
template <class T, class Load>
T* load_part(qvl_ctx* ctx, dvi_resmanager* m, dvi_tex_font* font, int kind, const char* what, Load load) {
    T* result = nullptr;
    qvl_stream* stream = nullptr;
    qvl_try(ctx) {
        stream = open_resource(ctx, m, kind, font->name);
        if (stream) result = load(stream);
    }
    qvl_catch(ctx) {
        qvl_warn(ctx, "dvi_resmanager_get_tex_font(%s): %s (error %s)", font->name, what, qvl_err_caught_message(ctx));
    }
    qvl_stream_drop(ctx, stream);
    return result;
}

void free_tex_font(qvl_ctx* ctx, dvi_tex_font* font) {
    qvl_free(ctx, font->name);
    tex_tfm_free(ctx, font->tfm);
    tex_vf_free(ctx, font->vf);
    qvl_free(ctx, font->glyph_cache);
    qvl_free(ctx, font);
}

}  // namespace

dvi_resmanager* dvi_resmanager_new(qvl_ctx* ctx, dvi_hooks hooks) {
    auto* m = static_cast<dvi_resmanager*>(qvl_calloc(ctx, 1, sizeof(dvi_resmanager)));
    m->hooks = hooks;
    static const char* const map_names[] = {"pdftex.map", "kanjix.map", "ckx.map"};
    qvl_stream* streams[3] = {};
    qvl_try(ctx) {
        for (int i = 0; i < 3; i++) streams[i] = open_resource(ctx, m, RES_MAP, map_names[i]);
        m->fontmap = tex_fontmap_load(ctx, streams, 3);
    }
    qvl_catch(ctx) {
        for (qvl_stream* s : streams) qvl_stream_drop(ctx, s);
        m->hooks.free_env = nullptr;  // the caller still owns the environment
        dvi_resmanager_free(ctx, m);
        qvl_rethrow(ctx);
    }
    for (qvl_stream* s : streams) qvl_stream_drop(ctx, s);
    return m;
}

void dvi_resmanager_free(qvl_ctx* ctx, dvi_resmanager* m) {
    if (!m) return;
    if (m->hooks.free_env) m->hooks.free_env(ctx, m->hooks.env);
    tex_fontmap_free(ctx, m->fontmap);
    for (dvi_tex_font* f = m->tex_fonts; f;) {
        dvi_tex_font* next = f->next;
        free_tex_font(ctx, f);
        f = next;
    }
    for (dvi_enc_entry* e = m->encodings; e;) {
        dvi_enc_entry* next = e->next;
        qvl_free(ctx, e->name);
        tex_enc_free(ctx, e->enc);
        qvl_free(ctx, e);
        e = next;
    }
    qvl_free(ctx, m);
}

tex_vf_font_resolver dvi_resmanager_vf_fonts(dvi_resmanager* manager) {
    return {[](qvl_ctx* ctx, void* user, const char* name, size_t length) -> void* {
                return dvi_resmanager_get_tex_font(ctx, static_cast<dvi_resmanager*>(user), name, length);
            },
            manager};
}

dvi_tex_font* dvi_resmanager_get_tex_font(qvl_ctx* ctx, dvi_resmanager* m, const char* name, size_t length) {
    for (dvi_tex_font* f = m->tex_fonts; f; f = f->next)
        if (f->name_length == length && std::memcmp(f->name, name, length) == 0) return f;

    auto* font = static_cast<dvi_tex_font*>(qvl_calloc(ctx, 1, sizeof(dvi_tex_font)));
    qvl_try(ctx) {
        font->name = static_cast<char*>(qvl_malloc(ctx, length + 1));
        std::memcpy(font->name, name, length);
        font->name[length] = 0;
        font->name_length = length;
    }
    qvl_catch(ctx) {
        qvl_free(ctx, font);
        qvl_rethrow(ctx);
    }
    // Listed before anything is loaded, so that a virtual font naming itself,
    // directly or through others, finds this record instead of loading again.
    font->next = m->tex_fonts;
    m->tex_fonts = font;

    if (const tex_fontmap_entry* entry = tex_fontmap_lookup(m->fontmap, font->name)) {
        if (entry->font_file) {
            // The font program itself is loaded by the font-file slots.
            font->mapped = 1;
            if (entry->encoding) font->encoding = dvi_resmanager_get_tex_enc(ctx, m, entry->encoding);
        }
    }
    font->tfm = load_part<tex_tfm>(ctx, m, font, RES_TFM, "could not load TFM file, ignoring metrics",
                                   [&](qvl_stream* s) { return tex_tfm_load(ctx, s); });
    font->vf = load_part<tex_vf>(ctx, m, font, RES_VF, "could not load VF file, skipping font", [&](qvl_stream* s) {
        if (m->vf_depth >= DVI_VF_DEPTH_LIMIT)
            qvl_throw(ctx, QVL_ERR_MALFORMED, "virtual fonts nested more than %d deep", int(DVI_VF_DEPTH_LIMIT));
        m->vf_depth++;
        tex_vf* vf = nullptr;
        qvl_try(ctx) { vf = tex_vf_load(ctx, dvi_resmanager_vf_fonts(m), s); }
        qvl_catch(ctx) {
            m->vf_depth--;
            qvl_rethrow(ctx);
        }
        m->vf_depth--;
        return vf;
    });
    if (!font->vf && !font->font)
        qvl_warn(ctx, "dvi_resmanager_get_tex_font(%s): no font file nor VF file found", font->name);
    return font;
}

tex_enc* dvi_resmanager_get_tex_enc(qvl_ctx* ctx, dvi_resmanager* m, const char* file_name) {
    for (dvi_enc_entry* e = m->encodings; e; e = e->next)
        if (std::strcmp(e->name, file_name) == 0) return e->enc;
    auto* e = static_cast<dvi_enc_entry*>(qvl_calloc(ctx, 1, sizeof(dvi_enc_entry)));
    qvl_try(ctx) { e->name = qvl_strdup(ctx, file_name); }
    qvl_catch(ctx) {
        qvl_free(ctx, e);
        qvl_rethrow(ctx);
    }
    e->next = m->encodings;
    m->encodings = e;
    qvl_stream* stream = nullptr;
    qvl_try(ctx) {
        stream = open_resource(ctx, m, RES_ENC, file_name);
        if (stream) e->enc = tex_enc_load(ctx, stream);
    }
    qvl_catch(ctx) {}
    qvl_stream_drop(ctx, stream);
    return e->enc;
}
