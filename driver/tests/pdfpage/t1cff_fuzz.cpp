// Deterministic mutation loops over the Type 1 reader, the charstring
// interpreter and the CFF writer. The decrypted private part is mutated and
// encrypted again (so edits land where they were made); in a font with
// lenIV -1 they reach the charstring bytes directly. Every mutated font must
// open or fail cleanly, and every conversion must give a CFF font FreeType
// opens, or -1. Run under the sanitizer build to catch reads out of bounds.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <gtest/gtest.h>

#include <random>

#include "pdfpage/t1cff_support.h"
#include "qvtest/support.h"
#include "texfont_support.h"

namespace {

using t1test::FontSpec;

// Edits that matter to a PostScript-like text and to charstring bytes.
std::string mutate(const std::string& seed, std::mt19937& rng) {
    static const char* const tokens[] = {"nan",  "inf",      "-1",          "0",   "99999999", "4294967296",
                                         "1e308", "-2147483648", "end",       "dup", "/Subrs",   "/CharStrings",
                                         "begin", "%",           "RD ",       "{",   "[",        "12 "};
    std::string s = seed;
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; e++) {
        const size_t n = s.size();
        if (n == 0) break;
        const size_t at = rng() % n;
        switch (rng() % 6) {
            case 0:
                s[at] = char(s[at] ^ (1 << (rng() % 8)));
                break;
            case 1:
                s[at] = char(rng());
                break;
            case 2:  // a token in place of a few bytes
                s.replace(at, rng() % 6, tokens[rng() % (sizeof tokens / sizeof *tokens)]);
                break;
            case 3:
                s.erase(at, 1 + rng() % 32);
                break;
            case 4: {
                const size_t from = rng() % n;
                s.insert(at, s.substr(from, 1 + rng() % 64));
                break;
            }
            default:
                s.resize(at);
                break;
        }
    }
    return s;
}

struct Seed {
    std::string name;
    t1test::Parts parts;
};

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    FontSpec spec;
    spec.len_iv = -1;
    spec.private_extra = "/BlueValues [-10 0 500 510] def\n/StdHW [30] def\n/ForceBold false def\n";
    spec.subrs = {"3 0 callothersubr pop pop setcurrentpoint return", "0 1 callothersubr return",
                  "0 2 callothersubr return", "return", "0 20 hstem 300 20 hstem return"};
    spec.glyphs = {
        {".notdef", "0 500 hsbw endchar"},
        {"A", "10 600 hsbw 0 20 hstem 0 0 rmoveto 300 500 rlineto 4 1 3 callothersubr pop callsubr "
              "300 -500 rlineto closepath endchar"},
        {"acute", "100 300 hsbw 0 600 rmoveto 80 100 rlineto 20 -20 rlineto closepath endchar"},
        {"Aacute", "10 600 hsbw 100 180 80 65 194 seac"},
        {"F", "0 500 hsbw 0 0 rmoveto 1 callsubr 100 -10 rmoveto 2 callsubr -50 10 rmoveto 2 callsubr "
              "20 -10 rmoveto 2 callsubr 30 0 rmoveto 2 callsubr 30 0 rmoveto 2 callsubr 20 10 rmoveto 2 callsubr "
              "50 0 rmoveto 2 callsubr 50 200 0 0 callsubr 0 100 rlineto 1 3 div 0 rlineto endchar"}};
    if (auto pfb = t1test::t1asm(t1test::font_text(spec))) out.push_back({"fixture", t1test::split_pfb(*pfb)});
    if (auto path = texfont::kpsewhich("cmr10.pfb")) out.push_back({"cmr10", t1test::split_pfb(qvtest::read_file(*path))});
    return out;
}

TEST(T1cffFuzz, ReaderInterpreterAndWriter) {
    const auto all = seeds();
    if (all.empty()) QVTEST_SKIP_MISSING("needs t1asm or kpsewhich with cmr10.pfb");
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    qvtest::FuzzLoop loop("t1cff", 1234);
    std::mt19937 rng(uint32_t(loop.seed()));
    int opened = 0, converted = 0;
    std::vector<std::string> privs;
    for (const Seed& seed : all) privs.push_back(t1test::decrypt(seed.parts.binary, 55665));
    // The seed fonts take turns.
    for (size_t round = 0; loop.running(); round++) {
        const Seed& seed = all[round % all.size()];
        t1test::Parts p = seed.parts;
        if (rng() % 8 == 0)
            p.clear = mutate(p.clear, rng);
        else
            p.binary = t1test::encrypt(mutate(privs[round % all.size()], rng), 55665);
        loop.trying(p.clear + p.binary);
        const auto font = t1test::open_parts(p);
        if (!font) continue;
        opened++;
        std::vector<std::string> names;
        for (const auto& g : font->glyphs)
            if (rng() % 2) names.push_back(g.name);
        const auto cff = t1test::subset(font.get(), names);
        if (!cff) continue;
        converted++;
        FT_Face face;
        ASSERT_EQ(
            FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(cff->data()), FT_Long(cff->size()), 0, &face), 0)
            << seed.name << " round " << round;
        for (FT_Long g = 0; g < face->num_glyphs; g++) FT_Load_Glyph(face, FT_UInt(g), FT_LOAD_NO_SCALE);
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
    std::printf("%llu rounds: %d fonts opened, %d converted\n", static_cast<unsigned long long>(loop.runs()), opened,
                converted);
    EXPECT_GT(opened, 0);
    EXPECT_GT(converted, 0);
}

}  // namespace
