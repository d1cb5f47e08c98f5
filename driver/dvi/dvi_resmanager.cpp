// Resource manager: font maps, TeX fonts and encodings.
#include "dvi_resmanager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dvi_figures.h"
#include "dvi_pk.h"
#include "dvi_resolve.h"
#include "fonts.h"
#include "platform.h"
#include "tex_pk.h"

namespace {

// Turns font names into loaded font data and keeps each result in linked lists on the manager. A
// TeX font is looked up in the font map, gets its program through a font-file slot and its
// encoding through the encoding list, then its TFM and VF are read. Reading a VF calls back into
// dvi_resmanager_get_tex_font for the fonts it names, so that path is recursive. Map, TFM, VF,
// encoding and font files are all opened through the hook called here, and without that hook every
// such file counts as missing. Slots compare file identities on reuse to notice a changed font
// file.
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
    // The error stops here, so a damaged TFM or VF costs the font only that part and the caller
    // goes on with NULL.
    qvl_try(ctx) {
        stream = open_resource(ctx, m, kind, font->name);
        if (stream) result = load(stream);
    }
    qvl_catch(ctx) {
        qvl_warn(ctx, "dvi_resmanager_get_tex_font(%s): %s (error %s)", font->name, what, qvl_err_caught_message(ctx));
    }
    // Reached with or without an error, so the stream is released on both paths.
    qvl_stream_drop(ctx, stream);
    return result;
}

// Leaves font->encoding alone, because the encodings list owns it and other fonts may share it.
// The font program is only dropped, as its slot holds a reference of its own.
void free_tex_font(qvl_ctx* ctx, dvi_tex_font* font) {
    qvl_free(ctx, font->name);
    qvl_drop_font(ctx, font->font);
    tex_tfm_free(ctx, font->tfm);
    tex_vf_free(ctx, font->vf);
    qvl_free(ctx, font->glyph_cache);
    qvl_free(ctx, font);
}

// Also used for a slot that failed halfway through its making, which works because the slot was
// zeroed when allocated.
void free_slot(qvl_ctx* ctx, dvi_xdv_font_slot* slot) {
    qvl_free(ctx, slot->name);
    qvl_free(ctx, slot->resolved);
    qvl_drop_font(ctx, slot->font);
    qvl_free(ctx, slot);
}

// The font program of a PK file: its glyph staircases traced into a Type 1 font.
qvl_buffer* pk_as_type1(qvl_ctx* ctx, const char* file_name, qvl_buffer* bytes) {
    // The caller keeps ownership of the input bytes; the returned buffer is a new one. A file that
    // cannot be parsed and one without a traceable glyph both throw.
    char message[128] = "";
    tex_pk* pk = tex_pk_load(bytes->data, size_t(bytes->len), message, sizeof message);
    if (!pk) qvl_throw(ctx, QVL_ERR_FILE, "PK file %s: %s", file_name, message);
    const char* base = std::strrchr(file_name, '/');
    base = base ? base + 1 : file_name;
    char name[64];
    size_t n = 0;
    // The font name is the base name up to its first dot, cut to 63 characters: "pk/cmr10.600pk"
    // gives "cmr10".
    while (base[n] && base[n] != '.' && n < sizeof name - 1) {
        name[n] = base[n];
        n++;
    }
    name[n] = 0;
    unsigned char* pfb = nullptr;
    size_t pfb_length = 0;
    const int traced = tex_pk_to_type1(pk, name, &pfb, &pfb_length);
    // Freed before the result is tested, so the throw on the next line leaks nothing.
    tex_pk_free(pk);
    if (traced != 0) qvl_throw(ctx, QVL_ERR_FILE, "PK file %s: %s", file_name, "no glyph to trace");
    qvl_buffer* out = nullptr;
    // The buffer takes a copy, so pfb must be freed here whether or not the copy succeeds.
    qvl_try(ctx) { out = qvl_buffer_new_from_copied_data(ctx, pfb, pfb_length); }
    qvl_catch(ctx) {
        std::free(pfb);
        qvl_rethrow(ctx);
    }
    std::free(pfb);
    return out;
}

}  // namespace

// Zeroing first means that a NULL path, a failed stat and anything but a regular file, such as a
// directory, all give the same "absent" identity.
void file_identity_of(const char* path, file_identity* id) {
    std::memset(id, 0, sizeof *id);
    qvl_stat_t st;
    if (!path || qvl_stat(path, &st) != 0 || !qvl_stat_is_reg(&st)) return;
    id->present = 1;
    qvl_stat_identity(&st, id->id);
}

bool file_identity_same(const file_identity& a, const file_identity& b) {
    if (a.present != b.present) return false;
    // Two absent files count as the same, so a font that stays missing is not loaded again at each
    // check.
    if (!a.present) return true;
    // device, inode, size, mtime s, mtime ns; the change times (4, 6) are not compared
    for (int i : {0, 1, 2, 3, 5})
        if (a.id[i] != b.id[i]) return false;
    return true;
}

dvi_resmanager* dvi_resmanager_new(qvl_ctx* ctx, dvi_hooks hooks) {
    // Zeroed memory gives empty lists and a NULL font map, which lets dvi_resmanager_free take a
    // manager whose maps failed to load.
    auto* m = static_cast<dvi_resmanager*>(qvl_calloc(ctx, 1, sizeof(dvi_resmanager)));
    m->hooks = hooks;
    static const char* const map_names[] = {"pdftex.map", "kanjix.map", "ckx.map"};
    qvl_stream* streams[3] = {};
    qvl_try(ctx) {
        // A missing map leaves NULL at its place in the array; all three places are passed on in
        // this fixed order.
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

// Frees the manager with everything on its lists, and the hook environment too if a free_env hook
// is set. Encodings are freed here once, after the fonts that point to them.
void dvi_resmanager_free(qvl_ctx* ctx, dvi_resmanager* m) {
    if (!m) return;
    if (m->hooks.free_env) m->hooks.free_env(ctx, m->hooks.env);
    tex_fontmap_free(ctx, m->fontmap);
    for (dvi_tex_font* f = m->tex_fonts; f;) {
        // The link is read before the record that holds it is freed.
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
    for (dvi_xdv_font_slot* slot = m->font_slots; slot;) {
        dvi_xdv_font_slot* next = slot->next;
        free_slot(ctx, slot);
        slot = next;
    }
    dvi_resmanager_free_images(ctx, m);
    dvi_resmanager_free_pk(ctx, m);
    qvl_free(ctx, m);
}

// The lambda captures nothing and gets the manager back as its user pointer. The resolver only
// borrows the manager, so it must not be used after the manager is freed.
tex_vf_font_resolver dvi_resmanager_vf_fonts(dvi_resmanager* manager) {
    return {[](qvl_ctx* ctx, void* user, const char* name, size_t length) -> void* {
                return dvi_resmanager_get_tex_font(ctx, static_cast<dvi_resmanager*>(user), name, length);
            },
            manager};
}

dvi_tex_font* dvi_resmanager_get_tex_font(qvl_ctx* ctx, dvi_resmanager* m, const char* name, size_t length) {
    // A known font is returned as it stands, even if some of its parts failed to load; nothing is
    // tried again here.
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
        // Only the name allocation can fail in the block above, so the record is all there is to
        // free.
        qvl_free(ctx, font);
        qvl_rethrow(ctx);
    }
    // Listed before anything is loaded, so that a virtual font naming itself,
    // directly or through others, finds this record instead of loading again.
    font->next = m->tex_fonts;
    m->tex_fonts = font;

    if (const tex_fontmap_entry* entry = tex_fontmap_lookup(m->fontmap, font->name)) {
        if (entry->font_file) {
            // Set before the program is loaded, so it tells that the map names a file, not that
            // the file was found.
            font->mapped = 1;
            // Mapped fonts use face 0 and share the slot of any other request for the same file
            // name and face.
            qvl_font* program = dvi_resmanager_get_qvl_font(ctx, m, entry->font_file, std::strlen(entry->font_file),
                                                            0, nullptr);
            // The font takes its own reference, so the program stays alive when font_check
            // replaces the one in the slot.
            font->font = qvl_keep_font(ctx, program);
            if (entry->encoding) font->encoding = dvi_resmanager_get_tex_enc(ctx, m, entry->encoding);
        }
    }
    font->tfm = load_part<tex_tfm>(ctx, m, font, RES_TFM, "could not load TFM file, ignoring metrics",
                                   [&](qvl_stream* s) { return tex_tfm_load(ctx, s); });
    font->vf = load_part<tex_vf>(ctx, m, font, RES_VF, "could not load VF file, skipping font", [&](qvl_stream* s) {
        // Tested before the count is raised, so a refused font leaves it unchanged. The outermost
        // virtual font is read at depth 0, the 32nd nested one at depth 31, and the next one
        // throws; load_part turns that into a warning.
        if (m->vf_depth >= DVI_VF_DEPTH_LIMIT)
            qvl_throw(ctx, QVL_ERR_MALFORMED, "virtual fonts nested more than %d deep", int(DVI_VF_DEPTH_LIMIT));
        m->vf_depth++;
        tex_vf* vf = nullptr;
        qvl_try(ctx) { vf = tex_vf_load(ctx, dvi_resmanager_vf_fonts(m), s); }
        qvl_catch(ctx) {
            // The count must go down on the error path too, or each failed virtual font would use
            // up one level for good.
            m->vf_depth--;
            qvl_rethrow(ctx);
        }
        m->vf_depth--;
        return vf;
    });
    // Only a warning: the record stays listed and is returned, perhaps with metrics alone.
    if (!font->vf && !font->font)
        qvl_warn(ctx, "dvi_resmanager_get_tex_font(%s): no font file nor VF file found", font->name);
    return font;
}

// The entry is listed before the file is read, so a missing or broken file leaves an entry with a
// NULL encoding, and later calls return that NULL without opening the file again.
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

// ---- font-file slots ------------------------------------------------------------

qvl_font* load_qvl_font(qvl_ctx* ctx, dvi_resmanager* m, const char* file_name, uint32_t face_index) {
    // Opened outside the try block, since nothing is held yet that an error here would leak.
    qvl_stream* stream = open_resource(ctx, m, RES_FONT, file_name);
    if (!stream) return nullptr;
    qvl_buffer* bytes = nullptr;
    qvl_font* font = nullptr;
    qvl_try(ctx) {
        bytes = qvl_stream_read_all(ctx, stream, 16384);
        if (tex_pk_is_pk(bytes->data, size_t(bytes->len))) {
            // If the tracing throws, bytes still refers to the PK data and the catch block drops
            // it; after success the traced font takes its place.
            qvl_buffer* pfb = pk_as_type1(ctx, file_name, bytes);
            qvl_buffer_drop(ctx, bytes);
            bytes = pfb;
        }
        font = qvl_new_font_from_buffer(ctx, file_name, bytes, int(face_index));
        if (FT_Face face = qvl_font_ft_face(ctx, font)) qvl_ft_select_adobe_custom_charmap(face);
    }
    qvl_catch(ctx) {
        qvl_stream_drop(ctx, stream);
        qvl_buffer_drop(ctx, bytes);
        qvl_rethrow(ctx);
    }
    qvl_stream_drop(ctx, stream);
    qvl_buffer_drop(ctx, bytes);
    return font;
}

// Without resolve the stored path is used again, so a routine check costs one stat instead of a
// directory search.
void font_identity(dvi_xdv_font_slot* slot, int resolve, file_identity* identity) {
    if (resolve || !slot->resolved) {
        char buffer[RESOLVE_PATH_MAX];
        const bool quiet = resolve_quiet;
        // Checks may come often, so the resolver's messages are silenced for this call and the
        // former setting is put back.
        resolve_quiet = true;
        const char* path = resolve_named("font", slot->name, buffer);
        resolve_quiet = quiet;
        // The resolver answers with either the slot's name or the local buffer, so the path is
        // copied to outlive this call.
        char* copy = static_cast<char*>(std::malloc(std::strlen(path) + 1));
        if (copy) {
            std::strcpy(copy, path);
            std::free(slot->resolved);
            slot->resolved = copy;
        }
    }
    file_identity_of(slot->resolved, identity);
}

int font_check(qvl_ctx* ctx, dvi_resmanager* m, dvi_xdv_font_slot* slot, int resolve) {
    file_identity now;
    font_identity(slot, resolve, &now);
    if (file_identity_same(now, slot->identity)) return 0;
    // Stored before loading, so a file that does not load is tried again only after it changes
    // once more.
    slot->identity = now;
    qvl_font* font = nullptr;
    qvl_try(ctx) { font = load_qvl_font(ctx, m, slot->name, slot->face_index); }
    qvl_catch(ctx) {
        std::fprintf(stderr, "[dvi] font %s: %s\n", slot->name, qvl_err_caught_message(ctx));
        font = nullptr;
    }
    std::fprintf(stderr, "[dvi] font %s: the file changed, %s\n", slot->name, font ? "loaded again" : "not loadable");
    // The slot itself stays in place and only its font is exchanged, so pointers to the slot
    // remain valid. After a failed load the font is NULL, and the result is still 1.
    qvl_drop_font(ctx, slot->font);
    slot->font = font;
    dvi_figure_epoch_raise();
    return 1;
}

qvl_font* dvi_resmanager_get_qvl_font(qvl_ctx* ctx, dvi_resmanager* m, const char* file_name, size_t length,
                                      uint32_t face_index, dvi_xdv_font_slot** slot_out) {
    for (dvi_xdv_font_slot* s = m->font_slots; s; s = s->next) {
        if (s->face_index != face_index || std::strlen(s->name) != length || std::memcmp(s->name, file_name, length))
            continue;
        // Checks the stored path without a new search, so s->font may be replaced, or become NULL,
        // before it is returned.
        font_check(ctx, m, s, 0);
        if (slot_out) *slot_out = s;
        return s->font;
    }
    auto* slot = static_cast<dvi_xdv_font_slot*>(qvl_calloc(ctx, 1, sizeof(dvi_xdv_font_slot)));
    qvl_try(ctx) {
        slot->name = static_cast<char*>(qvl_malloc(ctx, length + 1));
        std::memcpy(slot->name, file_name, length);
        slot->name[length] = 0;
        slot->face_index = face_index;
        std::fprintf(stderr, "dvi_resmanager_get_fz_font: loading font %s\n", slot->name);
        // Taken before the load: if the file changes in between, the next check sees a difference
        // and loads it again.
        font_identity(slot, 1, &slot->identity);
        slot->font = load_qvl_font(ctx, m, slot->name, face_index);
    }
    qvl_catch(ctx) {
        free_slot(ctx, slot);
        qvl_rethrow(ctx);
    }
    // Listed only after loading without an error. A missing file still gets a slot, with a NULL
    // font, while a file that throws leaves none and is tried afresh next time.
    slot->next = m->font_slots;
    m->font_slots = slot;
    if (slot_out) *slot_out = slot;
    return slot->font;
}

dvi_xdv_font_slot* dvi_resmanager_get_xdv_font(qvl_ctx* ctx, dvi_resmanager* m, const char* file_name, size_t length,
                                               uint32_t face_index) {
    dvi_xdv_font_slot* slot = nullptr;
    dvi_resmanager_get_qvl_font(ctx, m, file_name, length, face_index, &slot);
    return slot;
}

// The reference stays with the slot; a caller that keeps the font past a later font_check needs
// its own.
qvl_font* dvi_xdv_font_slot_font(const dvi_xdv_font_slot* slot) { return slot ? slot->font : nullptr; }
const char* dvi_xdv_font_slot_file(const dvi_xdv_font_slot* slot) { return slot ? slot->name : "(none)"; }
