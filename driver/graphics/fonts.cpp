// Fonts, character and glyph-name lookup, text runs and their bounds.
#include "fonts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Loads fonts from memory through one FreeType library, created with the first font and shared by
// all faces. Character codes and glyph names are turned into glyph indices, with 0 meaning not
// found, and names fall back step by step to Unicode values and the face's charmap. Positioned
// glyphs are gathered into text runs, linked lists of spans that share a font and a linear matrix,
// and their bounds are computed from the font's overall box. Fonts and runs are reference counted,
// and each span holds a reference to its font.
FT_Library qvl_ft_lib = nullptr;

namespace {

bool is_symbol_charmap(FT_Face face) {
    return face->charmap && face->charmap->platform_id == 3 && face->charmap->encoding_id == 0;
}

// Index of a character in the current charmap, with the Microsoft Symbol fallback.
int char_lookup(FT_Face face, long code) {
    // A negative code would turn into a huge unsigned value in the cast below.
    if (code < 0) return 0;
    int gid = static_cast<int>(FT_Get_Char_Index(face, static_cast<FT_ULong>(code)));
    // Symbol fonts place their 256 codes from 0xF000 up, so 0x41 is retried as 0xF041.
    if (gid == 0 && code <= 255 && is_symbol_charmap(face))
        gid = static_cast<int>(FT_Get_Char_Index(face, static_cast<FT_ULong>(0xF000 + code)));
    return gid;
}

int name_index(FT_Face face, const char* name) {
    return static_cast<int>(FT_Get_Name_Index(face, name));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The hexadecimal value of [s, s + n), or -1 when a character is not a hex digit.
long parse_hex(const char* s, size_t n) {
    // Callers pass at most six digits, so the value can't overflow. An empty range gives 0.
    long v = 0;
    for (size_t i = 0; i < n; i++) {
        int h = hex_value(s[i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Char lookup of the Unicode value of the part of `name` before `sep`, when
// `sep` occurs after the first character and the part is at most 127 bytes.
int lookup_prefix(FT_Face face, const char* name, char sep) {
    // Searching from the second character leaves ".notdef" without a prefix, while "A.sc" gives
    // "A". The test for an empty name keeps the search from starting past the terminator.
    const char* at = name[0] ? std::strchr(name + 1, sep) : nullptr;
    if (!at || at - name > 127) return 0;
    char part[128];
    std::memcpy(part, name, static_cast<size_t>(at - name));
    part[at - name] = 0;
    int u = name_to_unicode(part);
    return u > 0 ? char_lookup(face, u) : 0;
}

}  // namespace

// ---- fonts ------------------------------------------------------------------

qvl_font* qvl_new_font_from_data(qvl_ctx* ctx, const char* name, const unsigned char* bytes, size_t length,
                                 int face_index) {
    if (!qvl_ft_lib) {
        FT_Error fe = FT_Init_FreeType(&qvl_ft_lib);
        if (fe) {
            // Back to null, so that the next font tries the initialisation again.
            qvl_ft_lib = nullptr;
            qvl_throw(ctx, QVL_ERR_FILE, "qvl_font: FT_Init_FreeType failed (%d)", fe);
        }
    }
    auto* font = static_cast<qvl_font*>(qvl_calloc(ctx, 1, sizeof(qvl_font)));
    qvl_try(ctx) {
        font->name = qvl_strdup(ctx, name ? name : "");
        // FreeType reads a memory face from the given bytes without copying them, so the font
        // keeps its own copy for as long as the face exists. Empty input still gets a one-byte
        // block.
        font->bytes = static_cast<unsigned char*>(qvl_malloc(ctx, length ? length : 1));
        if (length) std::memcpy(font->bytes, bytes, length);
        font->length = length;
    }
    // The byte block is the last allocation, so if anything failed it does not exist and only the
    // name and the struct need freeing.
    qvl_catch(ctx) {
        qvl_free(ctx, font->name);
        qvl_free(ctx, font);
        qvl_rethrow(ctx);
    }
    FT_Face face = nullptr;
    FT_Error fe = FT_New_Memory_Face(qvl_ft_lib, font->bytes, static_cast<FT_Long>(length), face_index, &face);
    if (fe) {
        // The message needs the name after the font has been freed, hence the copy on the stack.
        char shown[QVL_ERR_MESSAGE_SIZE];
        std::snprintf(shown, sizeof shown, "%s", font->name);
        qvl_free(ctx, font->bytes);
        qvl_free(ctx, font->name);
        qvl_free(ctx, font);
        qvl_throw(ctx, QVL_ERR_FILE, "qvl_font(%s): FT_New_Memory_Face failed (%d)", shown, fe);
    }
    FT_Select_Charmap(face, FT_ENCODING_UNICODE);  // fonts without one keep their own
    font->refs = 1;
    font->face_index = face_index;
    font->face = face;
    return font;
}

qvl_font* qvl_new_font_from_buffer(qvl_ctx* ctx, const char* name, qvl_buffer* buffer, int face_index) {
    unsigned char* data = nullptr;
    // The bytes are copied by the call below, so the font does not depend on the buffer
    // afterwards.
    size_t length = qvl_buffer_get_storage(ctx, buffer, &data);
    return qvl_new_font_from_data(ctx, name, data, length, face_index);
}

qvl_font* qvl_keep_font(qvl_ctx*, qvl_font* font) {
    if (font) font->refs++;
    return font;
}

void qvl_drop_font(qvl_ctx* ctx, qvl_font* font) {
    if (!font || --font->refs > 0) return;
    // The face goes before the bytes, because it still refers to them.
    if (font->face) FT_Done_Face(font->face);
    qvl_free(ctx, font->bytes);
    qvl_free(ctx, font->name);
    qvl_free(ctx, font);
}

FT_Face qvl_font_ft_face(qvl_ctx*, qvl_font* font) { return font ? font->face : nullptr; }

void qvl_ft_select_adobe_custom_charmap(FT_Face face) {
    if (!face) return;
    for (int i = 0; i < face->num_charmaps; i++) {
        FT_CharMap cm = face->charmaps[i];
        // The loop doesn't stop at a match, so the last fitting charmap wins. Without a match the
        // current one stays selected.
        if (cm->platform_id == 7 && cm->encoding_id == 2) FT_Set_Charmap(face, cm);
    }
}

int qvl_encode_character(qvl_ctx*, qvl_font* font, int code) {
    if (!font || !font->face) return 0;
    return char_lookup(font->face, code);
}

// Tries the most exact match first: the name itself, other names of the same character, the
// "uniXXXX" form, then the charmap. Only when all fail is the name cut at a separator and its
// first part looked up.
int qvl_encode_character_by_glyph_name(qvl_ctx*, qvl_font* font, const char* name) {
    if (!font || !name || !font->face) return 0;
    FT_Face face = font->face;
    int u = 0;
    if (FT_HAS_GLYPH_NAMES(face)) {
        if (int gid = name_index(face, name)) return gid;
        u = name_to_unicode(name);
        if (u >= 1) {
            for (const qvl_glyphlist_entry& e : qvl_glyphlist) {
                // The given name was already tried above, so only its synonyms are worth a lookup.
                if (e.unicode != u || std::strcmp(e.name, name) == 0) continue;
                if (int gid = name_index(face, e.name)) return gid;
            }
            // The "uni" form has exactly four hex digits, so 0xE9 becomes "uni00E9" and values
            // above 0xFFFF have no such name.
            if (u < 0x10000) {
                char uni[16];
                std::snprintf(uni, sizeof uni, "uni%04X", static_cast<unsigned>(u));
                if (int gid = name_index(face, uni)) return gid;
            }
            if (int gid = char_lookup(face, u)) return gid;
        }
    } else {
        // Without glyph names in the face, the charmap is the only way to the glyph.
        u = name_to_unicode(name);
        if (u >= 1) {
            if (int gid = char_lookup(face, u)) return gid;
        }
    }
    // A variant such as "a.sc" falls back to the plain "a", and a joined name such as "f_i" to its
    // first component "f".
    if (int gid = lookup_prefix(face, name, '.')) return gid;
    return lookup_prefix(face, name, '_');
}

int name_to_unicode(const char* name) {
    if (!name || !name[0]) return -1;
    size_t n = std::strlen(name);
    long v = -1;
    // "uni0041" gives 0x41 and "u1F600" gives 0x1F600. Ordinary names like "uring" also start with
    // u, but their letters fail the hex parse, leaving -1 and letting the table decide.
    if (n == 7 && std::strncmp(name, "uni", 3) == 0)
        v = parse_hex(name + 3, 4);
    else if (n >= 5 && n <= 7 && name[0] == 'u')
        v = parse_hex(name + 1, n - 1);
    if (v >= 0) return static_cast<int>(v);

    const qvl_glyphlist_entry* end = qvl_glyphlist + QVL_GLYPHLIST_SIZE;
    // The binary search needs the table sorted in strcmp order; an entry out of place could not be
    // found reliably.
    const qvl_glyphlist_entry* it = std::lower_bound(
        qvl_glyphlist, end, name, [](const qvl_glyphlist_entry& e, const char* key) { return std::strcmp(e.name, key) < 0; });
    if (it != end && std::strcmp(it->name, name) == 0) return it->unicode;

    // Last resort, a name made only of decimal digits: "65" gives 65. Zero and values above
    // 0x7fffffff give -1.
    long dec = 0;
    for (size_t i = 0; i < n; i++) {
        if (name[i] < '0' || name[i] > '9') return -1;
        dec = dec * 10 + (name[i] - '0');
        if (dec > 0x7fffffff) return -1;
    }
    return dec > 0 ? static_cast<int>(dec) : -1;
}

// ---- text runs --------------------------------------------------------------

qvl_text* qvl_new_text(qvl_ctx* ctx) {
    auto* text = static_cast<qvl_text*>(qvl_calloc(ctx, 1, sizeof(qvl_text)));
    text->refs = 1;
    return text;
}

qvl_text* qvl_keep_text(qvl_ctx*, qvl_text* text) {
    if (text) text->refs++;
    return text;
}

void qvl_drop_text(qvl_ctx* ctx, qvl_text* text) {
    if (!text || --text->refs > 0) return;
    qvl_text_span* span = text->head;
    while (span) {
        qvl_text_span* next = span->next;
        // Each span took its own font reference in qvl_show_glyph, so each gives one back.
        qvl_drop_font(ctx, span->font);
        qvl_free(ctx, span->items);
        qvl_free(ctx, span);
        span = next;
    }
    qvl_free(ctx, text);
}

void qvl_show_glyph(qvl_ctx* ctx, qvl_text* text, qvl_font* font, qvl_matrix trm, int glyph, int unicode) {
    qvl_text_span* span = text->tail;
    // Compared and copied as one block, so the span's a, b, c and d must stay adjacent and in this
    // order.
    const float linear[4] = {trm.a, trm.b, trm.c, trm.d};
    // Only the last span is considered, which keeps glyphs in drawing order. The comparison is
    // bitwise: 0.0 and -0.0 differ and merely start another span.
    if (!span || span->font != font || std::memcmp(&span->a, linear, sizeof linear) != 0) {
        span = static_cast<qvl_text_span*>(qvl_calloc(ctx, 1, sizeof(qvl_text_span)));
        span->font = qvl_keep_font(ctx, font);
        std::memcpy(&span->a, linear, sizeof linear);
        if (text->tail)
            text->tail->next = span;
        else
            text->head = span;
        // The new span is linked before its items are allocated, so if that fails, dropping the
        // text still frees it.
        text->tail = span;
    }
    if (span->len == span->cap) {
        int32_t cap = span->cap ? span->cap * 2 : 8;
        span->items = static_cast<qvl_text_item*>(
            qvl_realloc(ctx, span->items, static_cast<size_t>(cap) * sizeof(qvl_text_item)));
        span->cap = cap;
    }
    // Only the position is stored per glyph, since the rest of the matrix is in the span.
    span->items[span->len++] = {trm.e, trm.f, glyph, unicode};
}

qvl_rect qvl_bound_text(qvl_ctx*, const qvl_text* text, qvl_matrix ctm) {
    qvl_rect result = qvl_empty_rect;
    if (!text) return result;
    for (const qvl_text_span* span = text->head; span; span = span->next) {
        // Without a face, a glyph counts as one em square.
        qvl_rect box = {0, 0, 1, 1};
        bool infinite = false;
        if (span->font && span->font->face) {
            FT_Face face = span->font->face;
            qvl_rect fb = {static_cast<float>(face->bbox.xMin), static_cast<float>(face->bbox.yMin),
                           static_cast<float>(face->bbox.xMax), static_cast<float>(face->bbox.yMax)};
            infinite = qvl_is_infinite_rect(fb);
            // The font box is in font units: an xMax of 2048 at 2048 units per em becomes 1. A
            // face that reports 0 is taken as 1000.
            float upem = face->units_per_EM ? static_cast<float>(face->units_per_EM) : 1000.0f;
            box = {fb.x0 / upem, fb.y0 / upem, fb.x1 / upem, fb.y1 / upem};
        }
        // The span's linear part times that of ctm. Translation is left out because each glyph's
        // origin is transformed separately.
        float ta = span->a * ctm.a + span->b * ctm.c, tb = span->a * ctm.b + span->b * ctm.d;
        float tc = span->c * ctm.a + span->d * ctm.c, td = span->c * ctm.b + span->d * ctm.d;
        for (int32_t i = 0; i < span->len; i++) {
            const qvl_text_item& item = span->items[i];
            // Items with a negative glyph index add nothing to the bounds.
            if (item.gid < 0) continue;
            qvl_rect g;
            if (infinite) {
                g = qvl_infinite_rect;
            } else {
                qvl_point o = qvl_transform_point({item.x, item.y}, ctm);
                // Without rotation or skew each axis depends on one factor. Minimum and maximum
                // are still needed, as a negative factor swaps the edges.
                if (tb == 0 && tc == 0) {
                    float xa = o.x + ta * box.x0, xb = o.x + ta * box.x1;
                    float ya = o.y + td * box.y0, yb = o.y + td * box.y1;
                    g = {std::min(xa, xb), std::min(ya, yb), std::max(xa, xb), std::max(ya, yb)};
                } else {
                    // The extremes of a sum are the sums of each term's extremes. For a quarter
                    // turn with tb = 1, tc = -1 and a unit box, x runs from o.x - 1 to o.x and y
                    // from o.y to o.y + 1.
                    g = {o.x + std::min(ta * box.x0, ta * box.x1) + std::min(tc * box.y0, tc * box.y1),
                         o.y + std::min(tb * box.x0, tb * box.x1) + std::min(td * box.y0, td * box.y1),
                         o.x + std::max(ta * box.x0, ta * box.x1) + std::max(tc * box.y0, tc * box.y1),
                         o.y + std::max(tb * box.x0, tb * box.x1) + std::max(td * box.y0, td * box.y1)};
                }
                // One unit of margin on each side, so even a glyph box scaled to nothing keeps an
                // area. The infinite rectangle is left unpadded.
                g = {g.x0 - 1, g.y0 - 1, g.x1 + 1, g.y1 + 1};
            }
            result = qvl_union_rect(result, g);
        }
    }
    return result;
}
