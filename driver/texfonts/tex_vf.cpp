// VF reader.
#include "tex_vf.h"

#include <cstring>


namespace {

// Turns the bytes of a virtual font file into a table of DVI programs by character code and a
// table of the fonts they use. Loading checks the preamble, then walks the commands up to the
// postamble byte, storing packets and resolving font definitions as they come. Packets are not
// copied: they point into the file's buffer, which the tex_vf therefore keeps until it is freed.
enum : int { VF_LONG_CHAR = 242, VF_FNT_DEF1 = 243, VF_FNT_DEF4 = 246, VF_PRE = 247, VF_POST = 248, VF_ID = 202 };

// Reads n bytes, most significant first; 01 02 gives 258. n must be 1 to 4, and the caller must
// have checked that the bytes are there.
uint32_t be(const unsigned char* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 8) | p[i];
    return v;
}

[[noreturn]] void truncated(qvl_ctx* ctx) { qvl_throw(ctx, QVL_ERR_MALFORMED, "tex_vf_load: truncated file"); }

void store_packet(qvl_ctx* ctx, tex_vf* vf, uint32_t code, const unsigned char* dvi, uint32_t length, int32_t width) {
    if (code >= vf->packet_count) {
        // Sizes are powers of two from 8 up, so code 300 gives 512 entries. Callers keep codes
        // below 0x10000, which stops the table at 65536.
        uint32_t size = 8;
        while (size <= code) size *= 2;
        auto* grown = static_cast<tex_vf_packet*>(qvl_realloc(ctx, vf->packets, size_t(size) * sizeof(tex_vf_packet)));
        // New entries must be zeroed, since tex_vf_get takes a null dvi as a code without a
        // packet.
        std::memset(grown + vf->packet_count, 0, size_t(size - vf->packet_count) * sizeof(tex_vf_packet));
        vf->packets = grown;
        vf->packet_count = size;
    }
    vf->packets[code] = tex_vf_packet{dvi, length, width};
}

void read_commands(qvl_ctx* ctx, const tex_vf_font_resolver& fonts, tex_vf* vf) {
    const unsigned char* data = vf->bytes->data;
    const size_t len = vf->bytes->len;
    // The preamble is 11 bytes plus the comment: three before it, then checksum and design size of
    // four each.
    size_t pos = 11 + size_t(vf->comment_length);
    bool any_font = false;
    while (pos < len && data[pos] != VF_POST) {
        const int op = data[pos];
        if (op >= VF_FNT_DEF1 && op <= VF_FNT_DEF4) {
            const int n = op - VF_FNT_DEF1 + 1;
            // The 14 bytes after the number are checksum, s and d of four each, then the two name
            // lengths.
            if (pos + 1 + size_t(n) + 14 > len) truncated(ctx);
            const unsigned char* p = data + pos + 1;
            // One to three bytes are unsigned, four are signed.
            const int32_t number = int32_t(be(p, n));
            p += n;
            const uint32_t checksum = be(p, 4);
            const int32_t s = int32_t(be(p + 4, 4));
            const int32_t d = int32_t(be(p + 8, 4));
            const size_t a = p[12], l = p[13];
            p += 14;
            if (size_t(p - data) + a + l > len) truncated(ctx);
            // A separate flag is needed because -1, the mark for no font, can itself come from a
            // four-byte number.
            if (!any_font) vf->default_font = number;
            any_font = true;
            // Numbers outside the table's range stay undefined.
            if (dvi_font_entry* e = dvi_fonttable_get(ctx, vf->fonts, number)) {
                void* font = fonts.resolve(ctx, fonts.user, reinterpret_cast<const char*>(p), a + l);
                std::memset(e, 0, sizeof *e);
                e->kind = DVI_FONT_TEX;
                e->font = font;
                e->checksum = checksum;
                e->s = s;
                e->d = d;
            }
            pos = size_t(p - data) + a + l;
        } else if (op == VF_LONG_CHAR) {
            if (pos + 13 > len) truncated(ctx);
            const uint32_t length = be(data + pos + 1, 4);
            const uint32_t code = be(data + pos + 5, 4);
            const int32_t width = int32_t(be(data + pos + 9, 4));
            const size_t start = pos + 13;
            // Summed in 64 bits so that a length near 2^32 cannot wrap. Ending exactly at len is
            // an error too, as another command byte has to follow the program.
            if (uint64_t(start) + length >= len)
                qvl_throw(ctx, QVL_ERR_MALFORMED, "tex_vf_load: truncated file (or DVI program is too long)");
            if (code < TEX_VF_CODE_LIMIT) store_packet(ctx, vf, code, data + start, length, width);
            pos = start + length;
        } else if (op < VF_LONG_CHAR) {
            if (pos + 5 > len) truncated(ctx);
            // In the short form the opcode itself is the length, 0 to 241. The width has three
            // bytes and so is not negative: 08 00 00 is 0.5 as a fix_word.
            const uint32_t length = uint32_t(op);
            const uint32_t code = data[pos + 1];
            const int32_t width = int32_t(be(data + pos + 2, 3));
            const size_t start = pos + 5;
            if (start + length >= len)
                qvl_throw(ctx, QVL_ERR_MALFORMED, "tex_vf_load: truncated file (or DVI program is too long)");
            store_packet(ctx, vf, code, data + start, length, width);
            pos = start + length;
        } else {
            qvl_throw(ctx, QVL_ERR_MALFORMED, "tex_vf_load: invalid opcode");
        }
    }
    if (pos > len) truncated(ctx);
}

}  // namespace

tex_vf* tex_vf_load(qvl_ctx* ctx, const tex_vf_font_resolver& fonts, qvl_stream* stream) {
    qvl_buffer* bytes = qvl_stream_read_all(ctx, stream, 4096);
    tex_vf* vf = nullptr;
    qvl_try(ctx) {
        const unsigned char* data = bytes->data;
        if (bytes->len <= 15) qvl_throw(ctx, QVL_ERR_MALFORMED, "tex_vf_load: file is too small");
        if (data[0] != VF_PRE) qvl_throw(ctx, QVL_ERR_MALFORMED, "tex_vf_load: file doesn't start with preamble");
        if (data[1] != VF_ID) qvl_throw(ctx, QVL_ERR_MALFORMED, "tex_vf_load: invalid preamble ID");
        const uint32_t k = data[2];
        if (11 + size_t(k) > bytes->len) truncated(ctx);
        vf = static_cast<tex_vf*>(qvl_calloc(ctx, 1, sizeof(tex_vf)));
        vf->bytes = bytes;
        vf->comment_length = k;
        vf->comment = data + 3;
        vf->checksum = be(data + 3 + k, 4);
        vf->design_size = int32_t(be(data + 7 + k, 4));
        vf->default_font = -1;
        vf->fonts = dvi_fonttable_new(ctx);
        read_commands(ctx, fonts, vf);
    }
    qvl_catch(ctx) {
        if (vf) {
            // Detached so that tex_vf_free does not drop the buffer as well; it is dropped once
            // below, whether or not vf had been made.
            vf->bytes = nullptr;
            tex_vf_free(ctx, vf);
        }
        qvl_buffer_drop(ctx, bytes);
        qvl_rethrow(ctx);
    }
    return vf;
}

void tex_vf_free(qvl_ctx* ctx, tex_vf* vf) {
    if (!vf) return;
    dvi_fonttable_free(ctx, vf->fonts);
    qvl_free(ctx, vf->packets);
    qvl_buffer_drop(ctx, vf->bytes);
    qvl_free(ctx, vf);
}

const tex_vf_packet* tex_vf_get(const tex_vf* vf, int64_t c) {
    // A packet of length 0 still has a non-null dvi, so it is returned and not taken for a missing
    // one.
    if (c < 0 || c >= int64_t(vf->packet_count) || !vf->packets[c].dvi) return nullptr;
    return &vf->packets[c];
}

dvi_fonttable* tex_vf_fonttable(tex_vf* vf) { return vf->fonts; }
int32_t tex_vf_default_font(const tex_vf* vf) { return vf->default_font; }
