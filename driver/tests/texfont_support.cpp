/*
 * Builds TFM, VF and PK font data byte by byte for tests, and finds or makes real fonts where TeX
 * is installed. The builders return plain strings, with every multi-byte number written by be();
 * stream_of() turns such a string into a stream on a Ctx's context. FolderHooks instead serves
 * fonts from disk, through a file name index filled once in its constructor. The lookups at the
 * end report a missing program or font as an empty result.
 */
#include "texfont_support.h"

#include <algorithm>
#include <cstdio>

#include "qvtest/support.h"

namespace texfont {

namespace {
// user is the warnings vector that Ctx registers, so each message is copied there for a test to
// inspect.
void collect_warning(void* user, const char* message) {
    static_cast<std::vector<std::string>*>(user)->push_back(message);
}

// Only TFM and VF requests get a suffix; any other kind is looked up by its bare name. A name not
// in the index gives null.
qvl_stream* open_in_folders(qvl_ctx* ctx, void* env, int kind, const char* name) {
    auto* self = static_cast<FolderHooks*>(env);
    std::string file = name;
    if (kind == RES_TFM) file += ".tfm";
    if (kind == RES_VF) file += ".vf";
    auto it = self->files.find(file);
    if (it == self->files.end()) return nullptr;
    return qvl_stream_open_file(ctx, it->second.c_str());
}
}  // namespace

Ctx::Ctx() : ctx(qvl_new_ctx()) { qvl_set_warn_callback(ctx, collect_warning, &warnings); }
// The destructor body runs before the members are destroyed, so a warning raised while dropping
// the context still finds its vector alive.
Ctx::~Ctx() { qvl_drop_ctx(ctx); }

qvl_stream* stream_of(qvl_ctx* ctx, const std::string& bytes) {
    FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Reading starts at the current file position, which is the end after the write.
    std::rewind(f);
    qvl_stream* s = qvl_stream_open_file_ptr_no_close(ctx, f);
    s->u.f.owns = 1;  // closed with the stream
    return s;
}

// Big-endian, keeping only the low n bytes: be(0x12345678, 2) gives 56 78. Negative values are
// cast to uint32_t by the callers and so come out as two's complement.
std::string be(uint64_t v, int n) {
    std::string out;
    for (int i = n - 1; i >= 0; i--) out.push_back(char((v >> (8 * i)) & 0xFF));
    return out;
}

// The fields are not masked, so a height or depth above 15 spills into its neighbour. For example,
// char_info(1, 2, 3, 4) is 0x01231000; the low ten bits, tag and remainder, stay zero.
uint32_t char_info(int width, int height, int depth, int italic) {
    return (uint32_t(width) << 24) | (uint32_t(height) << 20) | (uint32_t(depth) << 16) | (uint32_t(italic) << 10);
}

std::string tfm_bytes(const TfmSpec& t) {
    const int nc = t.ec - t.bc + 1;
    const int nw = int(t.widths.size()), nh = int(t.heights.size()), nd = int(t.depths.size()),
              ni = int(t.italics.size()), np = int(t.params.size());
    // Lengths count four-byte words; the 6 is the header's twelve two-byte numbers. With lh 2, one
    // character, two widths and one each of height, depth and italic, lf is 14. A set t.lf
    // overrides the sum, so the stated length can disagree with the body.
    const int lf = t.lf ? *t.lf : 6 + t.lh + nc + nw + nh + nd + ni + t.nl + t.nk + t.ne + np;
    std::string out;
    for (int v : {lf, t.lh, t.bc, t.ec, nw, nh, nd, ni, t.nl, t.nk, t.ne, np}) out += be(uint32_t(v), 2);
    std::string body;
    if (t.lh >= 1) body += be(t.checksum, 4);
    if (t.lh >= 2) body += be(uint32_t(t.design_size), 4);
    for (int i = 2; i < t.lh; i++) body += be(0, 4);
    // Characters beyond the supplied char_info get a zero word, which keeps the body in step with
    // nc.
    for (int i = 0; i < nc; i++) body += be(i < int(t.char_info.size()) ? t.char_info[size_t(i)] : 0, 4);
    for (auto* table : {&t.widths, &t.heights, &t.depths, &t.italics})
        for (int32_t v : *table) body += be(uint32_t(v), 4);
    for (int i = 0; i < t.nl + t.nk + t.ne; i++) body += be(0, 4);
    for (int32_t v : t.params) body += be(uint32_t(v), 4);
    return out + body;
}

// The comment's length takes one byte, so it can be at most 255 characters. The design size is 10
// with 20 fraction bits.
std::string vf_bytes(const std::string& commands, const std::string& comment, bool post) {
    std::string out = "\xF7\xCA";
    out.push_back(char(comment.size()));
    out += comment + be(0x12345678, 4) + be(10 << 20, 4) + commands;
    if (post) out += std::string(4, '\xF8');
    return out;
}

std::string vf_fnt_def(int32_t number, const std::string& name, int32_t s, int32_t d, int bytes,
                       const std::string& area) {
    // The opcode encodes how many bytes the font number takes: 243 for one, up to 246 for four.
    std::string out(1, char(243 + bytes - 1));
    out += be(uint32_t(number), bytes) + be(0xCAFE, 4) + be(uint32_t(s), 4) + be(uint32_t(d), 4);
    out.push_back(char(area.size()));
    out.push_back(char(name.size()));
    return out + area + name;
}

// The packet's length is itself the first byte, so dvi must stay below 242 bytes; 242 is the
// opcode that starts the long form.
std::string vf_short_char(int code, uint32_t width, const std::string& dvi) {
    std::string out(1, char(dvi.size()));
    out.push_back(char(code));
    return out + be(width, 3) + dvi;
}

std::string vf_long_char(uint32_t code, int32_t width, const std::string& dvi) {
    return std::string(1, '\xF2') + be(dvi.size(), 4) + be(code, 4) + be(uint32_t(width), 4) + dvi;
}

std::string pk_preamble(int32_t design_size, int32_t hppp, int32_t vppp) {
    std::string out = "\xF7\x59";
    const std::string comment = "test";
    out.push_back(char(comment.size()));
    return out + comment + be(uint32_t(design_size), 4) + be(0, 4) + be(uint32_t(hppp), 4) + be(uint32_t(vppp), 4);
}

std::string pk_bytes(const std::vector<PkGlyph>& glyphs, int32_t design_size, int32_t hppp, int32_t vppp) {
    std::string out = pk_preamble(design_size, hppp, vppp);
    for (const PkGlyph& g : glyphs) {
        const int h = int(g.rows.size()), w = h ? int(g.rows[0].size()) : 0;
        // Rows follow each other without padding, so a 3 by 3 glyph takes 9 bits in 2 bytes. The
        // first row sets the width, and no later row may be shorter.
        std::string raster((size_t(w) * size_t(h) + 7) / 8, '\0');
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++)
                if (g.rows[size_t(r)][size_t(c)] == '#') {
                    const size_t k = size_t(r) * size_t(w) + size_t(c);
                    // The leftmost pixel is the highest bit: in that 3 by 3 glyph, row 1, column 2
                    // is bit 5, mask 0x04 of byte 0.
                    raster[k / 8] = char(raster[k / 8] | (0x80 >> (k % 8)));
                }
        std::string after_code = be(uint32_t(g.tfm_width), 4) + be(0, 4) + be(0, 4) + be(uint32_t(w), 4) +
                                 be(uint32_t(h), 4) + be(uint32_t(g.hoff), 4) + be(uint32_t(g.voff), 4) + raster;
        // 14 marks an uncompressed bitmap and 7 the long packet form, whose length counts only
        // what follows the character code.
        out.push_back(char(14 << 4 | 7));
        out += be(after_code.size(), 4) + be(g.code, 4) + after_code;
    }
    return out + "\xF5\xF6\xF6\xF6";
}

std::string pk_short_packet(int dyn_f, bool black_first, int code, int w, int h, int hoff, int voff,
                            const std::vector<int>& nibbles) {
    std::string raster;
    // High nibble first, with an odd count padded by zero: 1, 2, 3 becomes 12 30.
    for (size_t i = 0; i < nibbles.size(); i += 2)
        raster.push_back(char(nibbles[i] << 4 | (i + 1 < nibbles.size() ? nibbles[i + 1] : 0)));
    // w is written twice, as the horizontal escapement and as the bitmap width. These eight bytes
    // plus the raster must fit the one-byte length, so at most 255.
    std::string after_code = be(0x80000, 3) + be(uint32_t(w), 1) + be(uint32_t(w), 1) + be(uint32_t(h), 1) +
                             be(uint32_t(hoff), 1) + be(uint32_t(voff), 1) + raster;
    std::string out(1, char(dyn_f << 4 | (black_first ? 8 : 0)));
    out.push_back(char(after_code.size()));
    out.push_back(char(code));
    return out + after_code;
}

FolderHooks::FolderHooks(const std::vector<fs::path>& roots) {
    for (const fs::path& root : roots) {
        std::error_code ec;
        if (!fs::exists(root, ec)) continue;
        for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            // emplace keeps the first entry for a name, so earlier roots win over later ones.
            if (it->is_regular_file(ec)) files.emplace(it->path().filename().string(), it->path());
        }
    }
}

// The hooks carry a pointer to this object, which must outlive them and stay in place.
dvi_hooks FolderHooks::hooks() { return dvi_hooks{this, open_in_folders, nullptr}; }

std::optional<fs::path> texmf_dist() {
    for (const char* p : {"/usr/share/texlive/texmf-dist", "/usr/local/texlive/texmf-dist"})
        if (fs::is_directory(p)) return fs::path(p);
    return std::nullopt;
}

std::vector<fs::path> files_under(const fs::path& dir, const std::string& extension) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file(ec) && it->path().extension() == extension) out.push_back(it->path());
    }
    // Directory iteration has no defined order; sorting makes runs repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

namespace {
std::string first_line(std::string out) {
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}
}  // namespace

// Setting TEXMFVAR directs the generated font into the caller's folder. Base and target resolution
// are equal, hence the magnification of 1.
std::optional<fs::path> make_pk(const fs::path& texmfvar, const std::string& font, int dpi) {
    if (!qvtest::find_on_path("mktexpk")) return std::nullopt;
    const std::string d = std::to_string(dpi);
    qvtest::RunResult r =
        qvtest::run({"mktexpk", "--mfmode", "ljfour", "--bdpi", d, "--mag", "1+0/" + d, "--dpi", d, font},
                    {.timeout = std::chrono::seconds(60), .cwd = texmfvar, .env = {{"TEXMFVAR", texmfvar.string()}}});
    const std::string out = first_line(r.out);
    if (!r.ok() || out.empty() || !fs::exists(out)) return std::nullopt;
    return fs::path(out);
}

std::optional<fs::path> kpsewhich(const std::string& name) {
    if (!qvtest::find_on_path("kpsewhich")) return std::nullopt;
    qvtest::RunResult r = qvtest::run({"kpsewhich", name});
    const std::string out = first_line(r.out);
    if (!r.ok() || out.empty()) return std::nullopt;
    return fs::path(out);
}

}  // namespace texfont
