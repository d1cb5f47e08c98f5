/*
 * Builds small TeX font metric files in memory, loads them and compares what the accessors return
 * with the numbers put in, then does the same for the fonts of an installed TeX Live. The helper
 * load() turns a thrown error into a null font and a message, which lets the tests check the
 * reason for a rejection. Most built files start from two_chars(), with a few fields changed
 * before the bytes are written. A font is freed with the same context that loaded it. The last two
 * tests depend on installed fonts or programs and skip without them.
 */
#include "tex_tfm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>

#include "qvtest/support.h"
#include "texfont_support.h"

namespace {

using texfont::Ctx;
using texfont::TfmSpec;

// Loads the bytes; returns the font or sets *error.
tex_tfm* load(Ctx& ctx, const std::string& bytes, std::string* error = nullptr) {
    qvl_stream* s = texfont::stream_of(ctx, bytes);
    // Remains null when tex_tfm_load throws, because the assignment is then never reached.
    tex_tfm* tfm = nullptr;
    qvl_try(ctx) { tfm = tex_tfm_load(ctx, s); }
    qvl_catch(ctx) {
        if (error) *error = qvl_err_caught_message(ctx);
    }
    // Runs after success and failure alike. The callers go on using the font, so it must not
    // depend on the stream.
    qvl_stream_drop(ctx, s);
    return tfm;
}

// A valid font with codes 65 and 66. The first has its own width, height, depth and italic
// correction, the second only a width. Entry 0 of each table is zero, so index 0 means no value.
TfmSpec two_chars() {
    TfmSpec t;
    t.bc = 65;
    t.ec = 66;
    t.char_info = {texfont::char_info(1, 1, 1, 1), texfont::char_info(2, 0, 0, 0)};
    t.widths = {0, 0x80000, 0x100000};  // 0.5 and 1.0 design units
    t.heights = {0, 0x70000};
    t.depths = {0, 0x20000};
    t.italics = {0, 0x10000};
    // In TFM order: slant, space, stretch, shrink, x-height, quad and extra space, as fractions of
    // the design size with 20 fraction bits. 0x40000 is a quarter and 0x100000 is the whole.
    t.params = {0, 0x40000, 0x20000, 0x10000, 0x70000, 0x100000, 0x8000};
    return t;
}

TEST(TexTfm, AccessorsScaleByTheDesignSize) {
    Ctx ctx;
    tex_tfm* tfm = load(ctx, texfont::tfm_bytes(two_chars()));
    ASSERT_NE(tfm, nullptr);
    const int32_t ds = 10 << 20;
    EXPECT_EQ(tex_tfm_design_size(tfm), ds);
    EXPECT_EQ(tex_tfm_first_char(tfm), 65);
    EXPECT_EQ(tex_tfm_last_char(tfm), 66);
    EXPECT_EQ(tex_tfm_char_width(tfm, 65), 0x80000);  // unscaled
    EXPECT_EQ(tex_tfm_char_width(tfm, 66), 0x100000);
    EXPECT_EQ(tex_tfm_char_height(tfm, 65), 0x70000);
    EXPECT_EQ(tex_tfm_char_depth(tfm, 65), 0x20000);
    // 0x10000 / 0x100000 is 1/16, so a 10 pt font gives 0.625 pt.
    EXPECT_EQ(tex_tfm_italic_corr(tfm, 65), ds / 16);  // scaled
    // The product needs 64 bits: 0x70000 * (10 << 20) is about 4.8e12. Shifted down by 20 it is
    // 4587520, or 4.375 pt. Only code 65 has a height, so it alone sets the ascent.
    EXPECT_EQ(tex_tfm_ascent(tfm), int32_t((int64_t(0x70000) * ds) >> 20));
    EXPECT_EQ(tex_tfm_descent(tfm), int32_t((int64_t(0x20000) * ds) >> 20));
    EXPECT_EQ(tex_tfm_space(tfm), ds / 4);
    EXPECT_EQ(tex_tfm_space_stretch(tfm), ds / 8);
    EXPECT_EQ(tex_tfm_space_shrink(tfm), ds / 16);
    EXPECT_EQ(tex_tfm_quad(tfm), ds);
    // 64 and 67 are the direct neighbours of the valid range; -1 and 1000 do not even fit in a
    // byte.
    for (int c : {-1, 0, 64, 67, 255, 1000}) {
        EXPECT_EQ(tex_tfm_char_width(tfm, c), 0) << c;
        EXPECT_EQ(tex_tfm_char_height(tfm, c), 0) << c;
        EXPECT_EQ(tex_tfm_italic_corr(tfm, c), 0) << c;
    }
    tex_tfm_free(ctx, tfm);
}

TEST(TexTfm, BadFilesAreRejectedWithTheirReason) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* error;
    };
    // Starts each case from the valid font, so that the change made by the case is what causes the
    // error.
    auto with = [](auto change) {
        TfmSpec t = two_chars();
        change(t);
        return texfont::tfm_bytes(t);
    };
    const std::string good = texfont::tfm_bytes(two_chars());
    // The fixed header is twelve 16-bit lengths, 24 bytes, so 23 is one too few. The correct lf is
    // 6 + 2 + 2 + 3 + 2 + 2 + 2 + 7 = 26 words, and the case claims 27.
    const Case cases[] = {
        {"empty", "", "tex_tfm_load: Cannot read header"},
        {"23 bytes", good.substr(0, 23), "tex_tfm_load: Cannot read header"},
        {"lf off by one", with([](TfmSpec& t) { t.lf = 6 + 2 + 2 + 3 + 2 + 2 + 2 + 7 + 1; }),
         "tex_tfm_load: Inconsistent length values"},
        {"lh 1", with([](TfmSpec& t) { t.lh = 1; }), "tex_tfm_load: Header is too small"},
        {"ec 256", with([](TfmSpec& t) {
             // Raising bc along with ec keeps the count at two characters, so the table sizes
             // still add up and only the range is wrong.
             t.bc = 255;
             t.ec = 256;
         }),
         "tex_tfm_load: Character codes out of range"},
        {"bc past ec + 1", with([](TfmSpec& t) {
             // The count is 66 - 70 + 1 = -3. With lh at 7 the two add up to 4, the same as 2 + 2
             // in the valid font, so a check of the total length alone would not notice the bad
             // range.
             t.bc = 70;
             t.ec = 66;
             t.char_info.clear();
             t.lh = 7;
         }),
         "tex_tfm_load: Character codes out of range"},
        {"ne 257", with([](TfmSpec& t) { t.ne = 257; }), "tex_tfm_load: Character codes out of range"},
        {"short body", good.substr(0, good.size() - 1), "tex_tfm_load: Cann,t read file body"},
    };
    // Each case gets a new context, so no error state carries over from the one before.
    for (const Case& c : cases) {
        Ctx ctx;
        std::string error;
        tex_tfm* tfm = load(ctx, c.bytes, &error);
        EXPECT_EQ(tfm, nullptr) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        tex_tfm_free(ctx, tfm);
    }
}

TEST(TexTfm, EdgeShapesLoad) {
    Ctx ctx;
    {  // no characters at all
        TfmSpec t;
        // bc = ec + 1 is how a TFM file says that it has no characters: 0 - 1 + 1 = 0.
        t.bc = 1;
        t.ec = 0;
        tex_tfm* tfm = load(ctx, texfont::tfm_bytes(t));
        ASSERT_NE(tfm, nullptr);
        for (int c = 0; c < 256; c++) ASSERT_EQ(tex_tfm_char_width(tfm, c), 0);
        EXPECT_EQ(tex_tfm_ascent(tfm), 0);
        tex_tfm_free(ctx, tfm);
    }
    {  // ten parameters: seven are kept, and they come from the end of the file
        TfmSpec t = two_chars();
        // Adds ligature words between the italic table and the parameters, which moves the
        // parameters further back in the file.
        t.nl = 3;
        t.params = {1, 2, 3, 4, 5, 0x200000, 7, 8, 9, 10};
        tex_tfm* tfm = load(ctx, texfont::tfm_bytes(t));
        ASSERT_NE(tfm, nullptr);
        EXPECT_EQ(tfm->param[0], 1);
        EXPECT_EQ(tfm->param[6], 7);
        // The sixth parameter is the quad; 0x200000 is 2.0 times the design size.
        EXPECT_EQ(tex_tfm_quad(tfm), 2 * (10 << 20));
        tex_tfm_free(ctx, tfm);
    }
    {  // three parameters: quad falls back to the design size
        TfmSpec t = two_chars();
        t.params = {0, 0x40000, 0x20000};
        tex_tfm* tfm = load(ctx, texfont::tfm_bytes(t));
        ASSERT_NE(tfm, nullptr);
        // Shrink is the fourth parameter, and one that the file does not have reads as zero.
        EXPECT_EQ(tex_tfm_space_shrink(tfm), 0);
        EXPECT_EQ(tex_tfm_quad(tfm), 10 << 20);
        tex_tfm_free(ctx, tfm);
    }
}

TEST(TexTfm, IndicesBeyondTheirTablesReadAsZero) {
    Ctx ctx;
    TfmSpec t = two_chars();
    // Indices past every table: the width index 200 would reach far past the file.
    t.char_info = {texfont::char_info(200, 15, 15, 63), texfont::char_info(2, 1, 1, 1)};
    tex_tfm* tfm = load(ctx, texfont::tfm_bytes(t));
    ASSERT_NE(tfm, nullptr);
    EXPECT_EQ(tex_tfm_char_width(tfm, 65), 0);
    EXPECT_EQ(tex_tfm_char_height(tfm, 65), 0);
    EXPECT_EQ(tex_tfm_char_depth(tfm, 65), 0);
    EXPECT_EQ(tex_tfm_italic_corr(tfm, 65), 0);
    // The second character's indices are valid, so a bad index in one character leaves the others
    // usable.
    EXPECT_EQ(tex_tfm_char_width(tfm, 66), 0x100000);
    tex_tfm_free(ctx, tfm);
}

// Every TFM file of the cm, amsfonts and lm folders loads.
TEST(TexTfm, TeXLiveFontsLoad) {
    auto dist = texfont::texmf_dist();
    if (!dist) QVTEST_SKIP_MISSING("TeX Live is not installed");
    // Some systems install the lm fonts outside the TeX Live tree, so both places are searched.
    std::vector<std::filesystem::path> dirs = {*dist / "fonts/tfm/public/cm", *dist / "fonts/tfm/public/amsfonts",
                                               *dist / "fonts/tfm/public/lm", "/usr/share/texmf/fonts/tfm/public/lm"};
    std::map<std::string, int> loaded;
    Ctx ctx;
    for (const auto& dir : dirs)
        for (const auto& file : texfont::files_under(dir, ".tfm")) {
            tex_tfm* tfm = load(ctx, qvtest::read_file(file));
            EXPECT_NE(tfm, nullptr) << file;
            if (!tfm) continue;
            EXPECT_GT(tex_tfm_design_size(tfm), 0) << file;
            // Counted by the folder's last name, so both lm folders add to the same number.
            loaded[dir.filename().string()]++;
            tex_tfm_free(ctx, tfm);
        }
    // Without these minimums a missing or empty folder would pass, as the loop would check
    // nothing.
    EXPECT_GT(loaded["cm"], 50);
    EXPECT_GT(loaded["amsfonts"], 50);
    EXPECT_GT(loaded["lm"], 50);
}

// Widths, design size and parameters agree with tftopl's reading of cmr10 and cmmi10.
TEST(TexTfm, MetricsMatchTftopl) {
    QVTEST_REQUIRE_PROGRAM("tftopl");
    for (const char* name : {"cmr10.tfm", "cmmi10.tfm"}) {
        auto path = texfont::kpsewhich(name);
        if (!path) QVTEST_SKIP_MISSING("no " << name);
        auto pl = qvtest::run({"tftopl", path->string()});
        ASSERT_TRUE(pl.ok()) << pl.err;
        Ctx ctx;
        tex_tfm* tfm = load(ctx, qvtest::read_file(*path));
        ASSERT_NE(tfm, nullptr);
        EXPECT_EQ(tex_tfm_design_size(tfm), 10 << 20);
        auto real = [](const std::string& v) { return std::stod(v); };
        auto fix = [](int32_t v) { return double(v) / double(1 << 20); };
        std::regex space(R"(\(SPACE R (-?[0-9.]+)\))");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(pl.out, m, space));
        // The accessor has already multiplied by the design size, so dividing by it gives back the
        // fraction that tftopl prints. The tolerance matches its six decimals.
        EXPECT_NEAR(double(tex_tfm_space(tfm)) / double(10 << 20), real(m[1]), 1e-6);
        // (CHARACTER O 101 ... (CHARWD R 0.750002) ...
        std::regex character(R"(\(CHARACTER (C|O) (\S+)\s+\(CHARWD R (-?[0-9.]+)\))");
        int seen = 0;
        for (auto it = std::sregex_iterator(pl.out.begin(), pl.out.end(), character); it != std::sregex_iterator();
             ++it) {
            const std::string code = (*it)[2];
            // tftopl writes letters and digits as themselves and other codes in octal: "C A" and
            // "O 101" both mean 65.
            const int c = (*it)[1] == "C" ? (unsigned char)code[0] : std::stoi(code, nullptr, 8);
            EXPECT_NEAR(fix(tex_tfm_char_width(tfm, c)), real((*it)[3]), 1e-6) << name << " " << c;
            seen++;
        }
        // Guards against a pattern that misses entries. It holds because both fonts define every
        // code between their first and last.
        EXPECT_EQ(seen, tex_tfm_last_char(tfm) - tex_tfm_first_char(tfm) + 1) << name;
        tex_tfm_free(ctx, tfm);
    }
}

}  // namespace
