// TFM reader.
#include "tex_tfm.h"

#include <cstdio>

namespace {

uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Multiplies a fix_word by the design size. Both have 20 fraction bits, so the 64-bit product is
// shifted back by 20: 524288 (0.5) times 10485760 (10 points) gives 5242880, or 5 points.
int32_t scaled(const tex_tfm* tfm, int32_t value) {
    return int32_t(uint32_t(uint64_t(int64_t(value) * tfm->design_size) >> 20));
}

// The character info word of c, or 0 (no character) outside bc..ec.
uint32_t info_of(const tex_tfm* tfm, int c) {
    if (c < tfm->bc || c > tfm->ec) return 0;
    return tfm->char_info[c - tfm->bc];
}

int32_t entry(const int32_t* table, unsigned count, unsigned index) { return index < count ? table[index] : 0; }

}  // namespace

// Reads the twelve counts, checks them, loads the rest in one block and points the tables into it.
// Failures are thrown through ctx after freeing what was allocated; on success the caller releases
// the result with tex_tfm_free.
tex_tfm* tex_tfm_load(qvl_ctx* ctx, qvl_stream* stream) {
    unsigned char head[24];
    if (qvl_stream_read(ctx, stream, head, sizeof head) < sizeof head)
        qvl_throw(ctx, QVL_ERR_MALFORMED, "tex_tfm_load: Cannot read header");
    int32_t v[12];
    for (int i = 0; i < 12; i++) v[i] = (head[2 * i] << 8) | head[2 * i + 1];
    const int32_t lf = v[0], lh = v[1], bc = v[2], ec = v[3], nw = v[4], nh = v[5], nd = v[6], ni = v[7], nl = v[8],
                  nk = v[9], ne = v[10], np = v[11];
    // The total must match the parts exactly. Together with the range check on bc and ec below,
    // this keeps every table inside the body.
    const int32_t expected = 6 + lh + (ec - bc + 1) + nw + nh + nd + ni + nl + nk + ne + np;
    if (lf != expected) {
        std::fprintf(stderr, "length = %d, expected %d\n", lf, expected);
        qvl_throw(ctx, QVL_ERR_MALFORMED, "tex_tfm_load: Inconsistent length values");
    }
    // The checksum and design size take the first two header words.
    if (lh < 2) qvl_throw(ctx, QVL_ERR_MALFORMED, "tex_tfm_load: Header is too small");
    // bc = ec + 1 is allowed and means a font without characters, with an empty info table.
    if (bc > ec + 1 || ec > 255 || ne > 256)
        qvl_throw(ctx, QVL_ERR_MALFORMED, "tex_tfm_load: Character codes out of range");

    const size_t words = size_t(lf - 6);
    auto* body = static_cast<uint32_t*>(qvl_malloc(ctx, words * 4));
    if (qvl_stream_read(ctx, stream, body, words * 4) < words * 4) {
        qvl_free(ctx, body);
        qvl_throw(ctx, QVL_ERR_MALFORMED, "tex_tfm_load: Cann,t read file body");
    }
    tex_tfm* tfm = nullptr;
    // Caught only so that body is freed before the error goes on.
    qvl_try(ctx) { tfm = static_cast<tex_tfm*>(qvl_calloc(ctx, 1, sizeof(tex_tfm))); }
    qvl_catch(ctx) {
        qvl_free(ctx, body);
        qvl_rethrow(ctx);
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(body);
    tfm->body = body;
    tfm->checksum = be32(bytes);
    tfm->design_size = int32_t(be32(bytes + 4));
    tfm->bc = uint16_t(bc);
    tfm->ec = uint16_t(ec);
    tfm->nw = uint16_t(nw);
    tfm->nh = uint16_t(nh);
    tfm->nd = uint16_t(nd);
    tfm->ni = uint16_t(ni);

    // Character infos, widths, heights, depths and italic corrections follow
    // the header words one after the other: convert them in place.
    const size_t first = size_t(lh), count = size_t((ec - bc + 1) + nw + nh + nd + ni);
    // Each word is read as bytes before it is overwritten, so the conversion needs no second
    // buffer. The header and parameter words stay in file order and still need be32.
    for (size_t i = first; i < first + count; i++) body[i] = be32(bytes + 4 * i);
    tfm->char_info = body + first;
    tfm->width = reinterpret_cast<const int32_t*>(tfm->char_info + (ec - bc + 1));
    tfm->height = tfm->width + nw;
    tfm->depth = tfm->height + nh;
    tfm->italic = tfm->depth + nd;
    for (int i = 0; i < nh; i++)
        if (tfm->height[i] > tfm->ascent) tfm->ascent = tfm->height[i];
    for (int i = 0; i < nd; i++)
        if (tfm->depth[i] > tfm->descent) tfm->descent = tfm->depth[i];
    // The parameters are the last np words of the body and only the first seven are kept: with 100
    // words and np = 7 they are words 93 to 99.
    const int32_t kept = np < 7 ? np : 7;
    for (int i = 0; i < kept; i++) tfm->param[i] = int32_t(be32(bytes + 4 * (words - size_t(np) + size_t(i))));
    return tfm;
}

void tex_tfm_free(qvl_ctx* ctx, tex_tfm* tfm) {
    if (!tfm) return;
    // The width, height, depth, italic and info tables all point into body and end with it.
    qvl_free(ctx, tfm->body);
    qvl_free(ctx, tfm);
}

int32_t tex_tfm_ascent(const tex_tfm* tfm) { return scaled(tfm, tfm->ascent); }
int32_t tex_tfm_descent(const tex_tfm* tfm) { return scaled(tfm, tfm->descent); }
uint32_t tex_tfm_checksum(const tex_tfm* tfm) { return tfm->checksum; }
int tex_tfm_first_char(const tex_tfm* tfm) { return tfm->bc; }
int tex_tfm_last_char(const tex_tfm* tfm) { return tfm->ec; }
int32_t tex_tfm_design_size(const tex_tfm* tfm) { return tfm->design_size; }
int32_t tex_tfm_space(const tex_tfm* tfm) { return scaled(tfm, tfm->param[1]); }
int32_t tex_tfm_space_stretch(const tex_tfm* tfm) { return scaled(tfm, tfm->param[2]); }
int32_t tex_tfm_space_shrink(const tex_tfm* tfm) { return scaled(tfm, tfm->param[3]); }

int32_t tex_tfm_quad(const tex_tfm* tfm) {
    int32_t quad = scaled(tfm, tfm->param[5]);
    // Fonts that give no quad use the design size, which is one em.
    return quad ? quad : tfm->design_size;
}

// The top byte of the info word is the width index, followed by four bits each for height and
// depth and six for italic correction: 0x21430800 gives 33, 4, 3 and 2. The result is the stored
// fraction of the design size, not passed through scaled; height and depth below are the same.
int32_t tex_tfm_char_width(const tex_tfm* tfm, int c) { return entry(tfm->width, tfm->nw, info_of(tfm, c) >> 24); }

int32_t tex_tfm_char_height(const tex_tfm* tfm, int c) {
    return entry(tfm->height, tfm->nh, (info_of(tfm, c) >> 20) & 0xF);
}

int32_t tex_tfm_char_depth(const tex_tfm* tfm, int c) {
    return entry(tfm->depth, tfm->nd, (info_of(tfm, c) >> 16) & 0xF);
}

// Unlike the three functions above, the result is already multiplied by the design size.
int32_t tex_tfm_italic_corr(const tex_tfm* tfm, int c) {
    return scaled(tfm, entry(tfm->italic, tfm->ni, (info_of(tfm, c) >> 10) & 0x3F));
}
