// Deterministic mutation loops over the TeX font readers: TFM, VF (with its
// fonts resolved), font maps, encodings, PK files and the PK tracer. Every
// mutated input must either load or fail cleanly; run under the sanitizer
// build to catch reads out of bounds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "dvi_resmanager.h"
#include "qvtest/support.h"
#include "tex_enc.h"
#include "tex_fontmap.h"
#include "tex_pk.h"
#include "tex_tfm.h"
#include "tex_vf.h"
#include "texfont_support.h"

namespace {

using texfont::Ctx;

// One mutation of the seed: flips, interesting bytes, cuts, inserts and copies.
std::string mutate(const std::string& seed, std::mt19937& rng) {
    std::string s = seed;
    // One to four edits, each made on the result of the one before; n is read again every time
    // because edits change the length.
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; e++) {
        const size_t n = s.size();
        switch (rng() % 6) {
            case 0:
                // Source and target positions are drawn separately, so the byte written is one
                // taken from somewhere in the input with a single bit flipped.
                if (n) s[rng() % n] = char(s[rng() % n] ^ (1 << (rng() % 8)));
                break;
            case 1: {
                static const unsigned char interesting[] = {0,    1,    0x7F, 0x80, 0xFF, 0xF2,
                                                            0xF3, 0xF6, 0xF7, 0xF8, 14,   15};
                if (n) s[rng() % n] = char(interesting[rng() % sizeof interesting]);
                break;
            }
            case 2:
                // The new length is below n and may be 0, which is why the other edits test n
                // before taking a remainder by it.
                if (n) s.resize(rng() % n);
                break;
            case 3:
                // Inserts 1 to 8 copies of one random byte. This edit also works on an empty
                // string, so an input cut to nothing can grow again.
                s.insert(n ? rng() % n : 0, 1 + rng() % 8, char(rng()));
                break;
            case 4:
                if (n > 8) {
                    const size_t from = rng() % n, to = rng() % n, len = 1 + rng() % 16;
                    // The part replaced is clipped at the end of the string, and substr clips the
                    // copy in its own way, so the length may change: with n = 10, to = 8 and len =
                    // 5, two bytes make way for up to five.
                    s.replace(to, std::min(len, n - to), s.substr(from, len));
                }
                break;
            default:
                if (n >= 4) {  // a big-endian length or count set to an extreme
                    const size_t at = rng() % (n - 3);
                    // Either all bits set, which is -1 when read as signed, or 0x7FFFFFFF shifted
                    // right by 0 to 30, which runs from the largest signed value down to 1.
                    const uint32_t v = (rng() % 2) ? 0xFFFFFFFFu : 0x7FFFFFFFu >> (rng() % 31);
                    for (int k = 0; k < 4; k++) s[at + size_t(k)] = char(v >> (24 - 8 * k));
                }
                break;
        }
    }
    return s;
}

// The built-in inputs come first and files that are not installed are left out, so a caller that
// passes a built-in input has something to mutate without TeX Live.
std::vector<std::string> seeds(const std::vector<std::string>& names, std::vector<std::string> extra) {
    for (const auto& name : names)
        if (auto path = texfont::kpsewhich(name)) extra.push_back(qvtest::read_file(*path));
    return extra;
}

TEST(TexFontsFuzz, Tfm) {
    texfont::TfmSpec t;
    t.bc = 65;
    t.ec = 66;
    t.char_info = {texfont::char_info(1, 1, 1, 1), texfont::char_info(1, 0, 0, 0)};
    t.widths = {0, 5};
    t.params = {1, 2, 3, 4, 5, 6, 7};
    const auto inputs = seeds({"cmr10.tfm", "cmex10.tfm", "ptmr8r.tfm"}, {texfont::tfm_bytes(t)});
    qvtest::FuzzLoop loop("tfm", 1);
    // Seeding from the loop ties the mutations to its seed.
    std::mt19937 rng(static_cast<uint32_t>(loop.seed()));
    int loaded = 0;
    Ctx ctx;
    for (size_t i = 0; loop.running(); i++) {
        const std::string input = mutate(inputs[i % inputs.size()], rng);
        loop.trying(input);
        // Opened before the try block and dropped after the catch, so the stream is released
        // whether or not the load fails.
        qvl_stream* s = texfont::stream_of(ctx, input);
        qvl_try(ctx) {
            tex_tfm* tfm = tex_tfm_load(ctx, s);
            int64_t sum = int64_t(tex_tfm_quad(tfm)) + tex_tfm_ascent(tfm) + tex_tfm_descent(tfm) + tex_tfm_space(tfm);
            // Codes -1 and 256 lie just outside the byte range and must be answered without a read
            // out of bounds. The sum is 64 bits wide because damaged metrics could overflow 32.
            for (int c = -1; c <= 256; c++)
                sum += int64_t(tex_tfm_char_width(tfm, c)) + tex_tfm_char_height(tfm, c) + tex_tfm_char_depth(tfm, c) +
                       tex_tfm_italic_corr(tfm, c);
            (void)sum;
            loaded++;
            tex_tfm_free(ctx, tfm);
        }
        qvl_catch(ctx) {}
        qvl_stream_drop(ctx, s);
    }
    // Guards against a loop that proves nothing because the reader refused every input.
    EXPECT_GT(loaded, 0);
}

TEST(TexFontsFuzz, VfWithItsFonts) {
    // The mutated VF is read as "fuzz.vf" by a manager that also finds the
    // TeX Live TFM and VF files it names.
    qvtest::TempDir dir("vffuzz");
    std::vector<std::filesystem::path> roots = {dir.path()};
    if (auto dist = texfont::texmf_dist()) {
        roots.push_back(*dist / "fonts/tfm/public/txfonts");
        roots.push_back(*dist / "fonts/tfm/adobe/palatino");
        roots.push_back(*dist / "fonts/vf/adobe/palatino");
    }
    // Font 0 of the built-in VF is called fuzz, the name of the VF itself, so resolving its fonts
    // leads back to the same file and the manager must not follow that without end.
    const auto inputs = seeds(
        {"txr.vf", "pplr7t.vf", "ptmr7t.vf"},
        {texfont::vf_bytes(texfont::vf_fnt_def(0, "fuzz") + texfont::vf_fnt_def(7, "pplr8r", 1 << 20, 1 << 20, 4) +
                           texfont::vf_short_char(65, 5, "\x80\x41") + texfont::vf_long_char(66, 5, "\x8F"))});
    qvtest::FuzzLoop loop("vf", 2);
    std::mt19937 rng(static_cast<uint32_t>(loop.seed()));
    int loaded = 0;
    // The file is put in place before the hooks are built from the folders. Its folder is the
    // first root, so it wins over a file of the same name elsewhere.
    qvtest::write_file(dir / "fuzz.vf", inputs[0]);
    texfont::FolderHooks folders(roots);
    for (size_t i = 0; loop.running(); i++) {
        const std::string input = mutate(inputs[i % inputs.size()], rng);
        loop.trying(input);
        qvtest::write_file(dir / "fuzz.vf", input);
        // A new context and manager for each input: the font name stays the same, and a font kept
        // from the last round would hide the new bytes.
        Ctx ctx;
        dvi_resmanager* m = dvi_resmanager_new(ctx, folders.hooks());
        dvi_tex_font* f = dvi_resmanager_get_tex_font(ctx, m, "fuzz", 4);
        // A damaged VF is no error here: the manager still returns a font, with vf null, and only
        // the ones that loaded are counted.
        if (f->vf) {
            loaded++;
            for (int64_t c = -1; c < int64_t(f->vf->packet_count) + 2; c++)
                if (const tex_vf_packet* p = tex_vf_get(f->vf, c)) {
                    EXPECT_NE(p->dvi, nullptr);
                }
        }
        dvi_resmanager_free(ctx, m);
    }
    EXPECT_GT(loaded, 0);
}

TEST(TexFontsFuzz, FontMapAndEncoding) {
    auto map_inputs = seeds({}, {"ptmr8r Times-Roman \"TeXBase1Encoding ReEncodeFont\" <8r.enc <utmr8a.pfb\n"
                                 "cmr10 CMR10 <cmr10.pfb\n% comment\nx <<y.pfa \"open\n"});
    // Taking the first 20000 bytes bounds the work of a round; the cut may fall inside a line.
    if (auto path = texfont::kpsewhich("pdftex.map")) map_inputs.push_back(qvtest::read_file(*path).substr(0, 20000));
    const auto enc_inputs = seeds({"8r.enc", "cm-super-t1.enc"}, {"/E [ /a /b %c\n/c]"});
    // Font maps and encodings share the loop's time, one after the other.
    qvtest::FuzzLoop loop("fontmap-enc", 3);
    std::mt19937 rng(static_cast<uint32_t>(loop.seed()));
    Ctx ctx;
    qvtest::QuietStdio quiet;  // the encoding reader's warnings
    for (size_t i = 0; loop.running(); i++) {
        // Even rounds take a font map and odd ones an encoding. Seeds are picked by i / 2 because
        // i itself would tie the choice to the parity: with two maps, even values of i would pick
        // the same one each time.
        const bool map_turn = i % 2 == 0;
        const std::string input =
            mutate(map_turn ? map_inputs[(i / 2) % map_inputs.size()] : enc_inputs[(i / 2) % enc_inputs.size()], rng);
        loop.trying(input);
        if (!map_turn) {
            qvl_stream* s = texfont::stream_of(ctx, input);
            tex_enc* enc = tex_enc_load(ctx, s);
            // strlen reads each name up to its terminator, so the sanitizer build notices a name
            // that lacks one.
            for (int c = 0; c < 256; c++)
                if (const char* name = tex_enc_get(enc, c)) (void)std::strlen(name);
            tex_enc_free(ctx, enc);
            qvl_stream_drop(ctx, s);
            continue;
        }
        // The null second stream takes the path for a missing file in every map round.
        qvl_stream* streams[2] = {texfont::stream_of(ctx, input), nullptr};
        tex_fontmap* map = tex_fontmap_load(ctx, streams, 2);
        int32_t pos = 0;
        // Each entry walked must be found under its own name. Names can repeat, and the lookup may
        // then return another entry, so the test asks for a result and not for this very one.
        while (const tex_fontmap_entry* e = tex_fontmap_iter(map, &pos))
            EXPECT_EQ(tex_fontmap_lookup(map, e->tex_name) != nullptr, true);
        tex_fontmap_free(ctx, map);
        qvl_stream_drop(ctx, streams[0]);
    }
}

TEST(TexFontsFuzz, PkAndTracing) {
    // Both raster forms are covered: plain bitmaps from pk_bytes and run-length nibbles with
    // repeat counts from pk_short_packet.
    std::vector<std::string> inputs = {
        texfont::pk_bytes({{65, 1 << 20, 0, 3, {"###", "#.#", "###"}}, {66, 0, 1, 2, {"#.", ".#"}}}),
        texfont::pk_preamble() + texfont::pk_short_packet(2, true, 65, 4, 4, 0, 4, {1, 14, 2, 2, 1, 3, 1}) +
            texfont::pk_short_packet(3, false, 66, 8, 8, 1, 7, {0, 1, 0, 3, 4, 15, 2, 2, 1}) + "\xF5",
    };
    // The first 4 KiB of a real font, when TeX Live can make one.
    qvtest::TempDir var("pkfuzz");
    if (auto pk = texfont::make_pk(var.path(), "cmr10", 600))
        inputs.push_back(qvtest::read_file(*pk).substr(0, 4096) + "\xF5");
    qvtest::FuzzLoop loop("pk", 4);
    std::mt19937 rng(static_cast<uint32_t>(loop.seed()));
    int traced = 0;
    for (size_t i = 0; loop.running(); i++) {
        const std::string input = mutate(inputs[i % inputs.size()], rng);
        loop.trying(input);
        char message[128];
        tex_pk* pk =
            tex_pk_load(reinterpret_cast<const unsigned char*>(input.data()), input.size(), message, sizeof message);
        // The PK loader reports failure by a null result and a message, so this loop needs neither
        // a context nor a try block.
        if (!pk) continue;
        unsigned char* pfb = nullptr;
        size_t length = 0;
        // Zero means success, and the caller then owns the buffer and releases it with std::free.
        if (tex_pk_to_type1(pk, "fuzz", &pfb, &length) == 0) {
            traced++;
            std::free(pfb);
        }
        tex_pk_free(pk);
    }
    EXPECT_GT(traced, 0);
}

}  // namespace
