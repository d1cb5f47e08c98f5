// Every Type 1 font under TeX Live's cm, amsfonts and lm folders, converted
// whole and compared glyph by glyph with the original through FreeType; then
// fonts with accented (seac) glyphs, and fonts traced from PK bitmaps.
#include <gtest/gtest.h>

#include <cstdlib>

#include "pdfpage/t1cff_support.h"
#include "qvtest/support.h"
#include "tex_pk.h"
#include "texfont_support.h"

namespace {

namespace fs = std::filesystem;

// The .pfb files below the folders that exist, sorted.
std::vector<fs::path> pfbs_under(const std::vector<fs::path>& roots) {
    std::vector<fs::path> out;
    for (const auto& root : roots) {
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        for (const auto& e : fs::recursive_directory_iterator(root, ec))
            if (e.path().extension() == ".pfb") out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct Outcome {
    size_t glyphs = 0;
    t1cff_stats stats;
};

// Converts the whole font and compares every glyph; failures are reported on the test.
Outcome check_font(const std::string& label, const std::string& pfb) {
    Outcome o;
    const auto font = t1test::open_pfb(pfb);
    EXPECT_TRUE(font) << label << ": not read";
    if (!font) return o;
    std::vector<std::string> names;
    for (const auto& g : font->glyphs) names.push_back(g.name);
    const auto cff = t1test::subset(font.get(), names, "Test", &o.stats);
    EXPECT_TRUE(cff) << label << ": not converted";
    if (!cff) return o;
    const auto layout = t1test::read_cff(*cff);
    EXPECT_TRUE(layout.ok) << label << ": " << layout.error;
    const auto problems = t1test::compare_with_freetype(pfb, *cff, names);
    EXPECT_TRUE(problems.empty()) << label << ": " << problems.size() << " glyphs differ, first: " << problems[0];
    o.glyphs = names.size();
    return o;
}

const char* const kTexmfDist = "/usr/share/texlive/texmf-dist/fonts/type1/public";
const char* const kTexmf = "/usr/share/texmf/fonts/type1/public";

TEST(T1cffTeXLiveCorpus, EveryCmAmsfontsAndLmGlyph) {
    std::vector<fs::path> roots;
    for (const char* tree : {kTexmfDist, kTexmf})
        for (const char* folder : {"cm", "amsfonts", "lm"}) roots.push_back(fs::path(tree) / folder);
    const auto fonts = pfbs_under(roots);
    if (fonts.empty()) QVTEST_SKIP_MISSING("no Type 1 fonts under " << kTexmfDist << " or " << kTexmf);
    size_t glyphs = 0;
    t1cff_stats all;
    for (const auto& path : fonts) {
        const Outcome o = check_font(path.filename().string(), qvtest::read_file(path));
        glyphs += o.glyphs;
        all.flexes += o.stats.flexes;
        all.hint_masks += o.stats.hint_masks;
    }
    std::printf("%zu fonts, %zu glyphs, %ld flexes, %ld hint masks\n", fonts.size(), glyphs, all.flexes,
                all.hint_masks);
    EXPECT_GT(fonts.size(), 200u);
    EXPECT_GT(all.flexes, 0);
    EXPECT_GT(all.hint_masks, 0);
}

// Charter and Courier build their accented letters with seac: the converted
// glyphs must come out composed the same.
TEST(T1cffTeXLiveCorpus, AccentedGlyphsComposeTheSame) {
    long seac = 0;
    for (const char* name : {"bchr8a.pfb", "pcrr8a.pfb", "t1xtt.pfb"}) {
        const auto path = texfont::kpsewhich(name);
        if (!path) continue;
        seac += check_font(name, qvtest::read_file(*path)).stats.seac_glyphs;
    }
    if (seac == 0) QVTEST_SKIP_MISSING("none of bchr8a.pfb, pcrr8a.pfb, t1xtt.pfb found");
    EXPECT_GT(seac, 100);
}

// Fonts traced from PK bitmaps by the driver convert as well.
TEST(T1cffTeXLiveCorpus, TracedPkFonts) {
    QVTEST_REQUIRE_PROGRAM("mktexpk");
    qvtest::TempDir var("texmfvar");
    for (const auto& [name, dpi] : std::vector<std::pair<std::string, int>>{{"cmr10", 600}, {"cmbx12", 300}}) {
        const auto pk_path = texfont::make_pk(var.path(), name, dpi);
        ASSERT_TRUE(pk_path) << "mktexpk could not make " << name;
        const std::string bytes = qvtest::read_file(*pk_path);
        char message[128] = "";
        tex_pk* pk =
            tex_pk_load(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), message, sizeof message);
        ASSERT_NE(pk, nullptr) << message;
        unsigned char* pfb = nullptr;
        size_t length = 0;
        ASSERT_EQ(tex_pk_to_type1(pk, name.c_str(), &pfb, &length), 0);
        tex_pk_free(pk);
        const std::string traced(reinterpret_cast<char*>(pfb), length);
        std::free(pfb);
        EXPECT_GT(check_font(name + " traced", traced).glyphs, 100u);
    }
}

}  // namespace
