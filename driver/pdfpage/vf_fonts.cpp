// Held fonts: every distinct font the pages of the session showed text in,
// with what embedding needs to know about it (kind, name, units per em),
// a glyph-width cache and the Type 1 conversion made for it.
//
// State: a held font is added by vf_find_or_add on the first text in its font
// and lives until vf_release_all (pdfpage_reset, or the page write's start
// when the held fonts outgrow the cache limit). Its bytes (128, plus 4 per
// glyph once widths are cached, plus the converted program's input) are
// counted in vf_bytes, which the resource cache weighs against its limit.
#include <cctype>
#include <cstring>
#include <new>

#include <ft2build.h>
#include <freetype/ftfntfmt.h>
#include <freetype/ftcid.h>

#include "pdfpage_internal.h"
#include "t1cff.h"

std::vector<vf_font> vf;

namespace {

uint64_t font_identity(const qvl_font* font) {
    uint64_t h = fnv1a(FNV_BASIS, font->bytes, font->length);
    return fnv1a_u32(h, uint32_t(font->face_index));
}

int kind_of(const qvl_font* font, int* cid_keyed) {
    *cid_keyed = 0;
    if (!font->face) return VF_OTHER;
    const char* format = FT_Get_Font_Format(font->face);
    if (!format) return VF_OTHER;
    if (!std::strcmp(format, "TrueType")) return VF_TRUETYPE;
    if (!std::strcmp(format, "CFF") && font->length >= 5 && !std::memcmp(font->bytes, "OTTO", 4)) {
        FT_Bool is_cid = 0;
        if (FT_Get_CID_Is_Internally_CID_Keyed(font->face, &is_cid) == 0 && is_cid) *cid_keyed = 1;
        return VF_OPENTYPE_CFF;
    }
    if (!std::strcmp(format, "Type 1")) return VF_TYPE1;
    return VF_OTHER;
}

}  // namespace

int vf_find_or_add(qvl_font* font) {
    for (size_t i = 0; i < vf.size(); i++)
        if (vf[i].font == font) return int(i);
    const uint64_t identity = font_identity(font);
    for (size_t i = 0; i < vf.size(); i++)
        if (vf[i].identity == identity) return int(i);
    try {
        vf_font f;
        f.identity = identity;
        f.face = font->face;
        f.kind = kind_of(font, &f.cid_keyed);
        if (f.face) {
            f.upem = f.face->units_per_EM ? f.face->units_per_EM : 1000;
            f.glyph_count = int(f.face->num_glyphs);
        }
        const char* ps = f.face ? FT_Get_Postscript_Name(f.face) : nullptr;
        if (!ps || !*ps) ps = "Font";
        size_t n = 0;
        for (; ps[n] && n < sizeof f.name - 1; n++) {
            const unsigned char c = static_cast<unsigned char>(ps[n]);
            f.name[n] = std::isalnum(c) && c < 128 ? char(c) : c == '-' ? '-' : '-';
        }
        f.name[n] = 0;
        vf.push_back(std::move(f));
    } catch (const std::bad_alloc&) {
        pd_set_status(PDFPAGE_WRITER_ERROR);
        return -1;
    }
    vf.back().font = qvl_keep_font(nullptr, font);
    vf_bytes += 128;
    return int(vf.size()) - 1;
}

void vf_release_all(qvl_ctx* ctx) {
    for (vf_font& f : vf) {
        vf_bytes -= 128 + 4 * f.widths.size() + f.converted_bytes;
        t1cff_close(f.converted);
        qvl_drop_font(ctx, f.font);
    }
    vf.clear();
}

float glyph_w1000(vf_font* f, int glyph) {
    if (!f->face) return 0;
    if (f->widths.empty() && f->glyph_count > 0) {
        try {
            f->widths.assign(size_t(f->glyph_count), NAN);
            vf_bytes += 4 * f->widths.size();
        } catch (const std::bad_alloc&) {
            f->widths.clear();
        }
    }
    if (glyph >= 0 && size_t(glyph) < f->widths.size() && !std::isnan(f->widths[size_t(glyph)]))
        return f->widths[size_t(glyph)];
    float w = 0;
    if (FT_Load_Glyph(f->face, FT_UInt(glyph), FT_LOAD_NO_SCALE) == 0)
        w = float(double(f->face->glyph->metrics.horiAdvance) * 1000.0 / f->upem);
    if (glyph >= 0 && size_t(glyph) < f->widths.size()) f->widths[size_t(glyph)] = w;
    return w;
}
