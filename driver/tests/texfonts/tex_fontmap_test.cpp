/*
 * Checks the font map and encoding readers on short texts written in the tests and, where TeX Live
 * is installed, on pdftex.map and 8r.enc. Font map tests go through Map, which loads a list of
 * texts and frees the result at the end of its scope; entries are then looked up by name or walked
 * with a position that starts at 0. Encoding tests go through load_enc and free the result
 * themselves. The encoding reader prints its warning to stderr, so those tests start a capture
 * before loading and end it before the next one.
 */
#include "tex_fontmap.h"

#include <gtest/gtest.h>

#include <set>

#include "qvtest/support.h"
#include "tex_enc.h"
#include "texfont_support.h"

namespace {

using texfont::Ctx;

// Owns the loaded map and the context it was made with. The destructor's body runs before the
// members are destroyed, so ctx is still alive when the map is freed with it.
struct Map {
    Ctx ctx;
    tex_fontmap* map = nullptr;
    explicit Map(const std::vector<std::optional<std::string>>& files) {
        std::vector<qvl_stream*> streams;
        // An absent file becomes a null stream and keeps its place in the list handed to the
        // loader.
        for (const auto& f : files) streams.push_back(f ? texfont::stream_of(ctx, *f) : nullptr);
        map = tex_fontmap_load(ctx, streams.data(), int(streams.size()));
        // The streams go before the first lookup, so the entries must not depend on them.
        for (qvl_stream* s : streams) qvl_stream_drop(ctx, s);
    }
    ~Map() { tex_fontmap_free(ctx, map); }
    const tex_fontmap_entry* operator[](const char* name) const { return tex_fontmap_lookup(map, name); }
};

// Keeps a null field apart from an empty one, since the cases below expect both; a std::string
// can't be built from null.
std::string str(const char* s) { return s ? s : "(null)"; }

TEST(TexFontmap, LineSyntax) {
    struct Case {
        const char* line;
        const char* tex;  // NULL: the line gives no entry
        const char* ps;
        const char* special;
        const char* enc;
        const char* file;
    };
    // Cases with two values leave the other pointers null. Close pairs mark the edges: cmr10 alone
    // gives no entry, but with a blank after it the entry has an empty ps_name, and with a file as
    // second word ps_name is null. The ending .enc decides between encoding and font_file, so
    // x.enc.pfb is a font file; when a kind is given twice, the later one holds.
    const Case cases[] = {
        {"ptmr8r Times-Roman \"TeXBase1Encoding ReEncodeFont\" <8r.enc <utmr8a.pfb", "ptmr8r", "Times-Roman",
         "TeXBase1Encoding ReEncodeFont", "8r.enc", "utmr8a.pfb"},
        {"cmr10 <cmr10.pfb", "cmr10", nullptr, nullptr, nullptr, "cmr10.pfb"},
        {"cmr10 CMR10 cmr10.pfb", nullptr},
        {"% cmr10 CMR10 <cmr10.pfb", nullptr},
        {"   ", nullptr},
        {"cmr10", nullptr},
        {"cmr10 \t\r", "cmr10", "", nullptr, nullptr, nullptr},
        {"\t cmbx10 CMBX10 <cmbx10.pfb\r", "cmbx10", "CMBX10", nullptr, nullptr, "cmbx10.pfb"},
        {"a A <[x.enc < y.pfb", "a", "A", nullptr, "x.enc", "y.pfb"},
        {"a A <<y.pfa", "a", "A", nullptr, nullptr, "<y.pfa"},
        {"a A <.enc", "a", "A", nullptr, ".enc", nullptr},
        {"a A <x.enc.pfb", "a", "A", nullptr, nullptr, "x.enc.pfb"},
        {"a A <1.enc <2.enc <f1 <f2", "a", "A", nullptr, "2.enc", "f2"},
        {"a A \"one\" \"two\" <f", "a", "A", "two", nullptr, "f"},
        {"a A \"never closed <f", nullptr},
        {"a A <f % comment", nullptr},
        {"a A \"x\"<f", nullptr},
        {"a A <", nullptr},
        {"a \"s\" <f", "a", "\"s\"", nullptr, nullptr, "f"},
    };
    for (const Case& c : cases) {
        Map m({std::string(c.line) + "\n"});
        int32_t pos = 0;
        // Walking finds the entry whatever name the reader gave it, so a wrong name shows up in
        // the comparison below instead of as a failed lookup.
        const tex_fontmap_entry* e = tex_fontmap_iter(m.map, &pos);
        if (!c.tex) {
            EXPECT_EQ(e, nullptr) << c.line;
            continue;
        }
        ASSERT_NE(e, nullptr) << c.line;
        EXPECT_EQ(str(e->tex_name), str(c.tex)) << c.line;
        EXPECT_EQ(str(e->ps_name), str(c.ps)) << c.line;
        EXPECT_EQ(str(e->special), str(c.special)) << c.line;
        EXPECT_EQ(str(e->encoding), str(c.enc)) << c.line;
        EXPECT_EQ(str(e->font_file), str(c.file)) << c.line;
        // A second step must find nothing: one line makes at most one entry.
        EXPECT_EQ(tex_fontmap_iter(m.map, &pos), nullptr) << c.line;
    }
}

TEST(TexFontmap, FilesAreJoinedInOrderAndMissingOnesSkipped) {
    // The first file has no final line feed: a line feed after each file keeps
    // its last line apart from the next file's first.
    Map m({std::string("x X <x.pfb"), std::nullopt, std::string("y Y <y.pfb\nx X2 <x2.pfb\n")});
    ASSERT_NE(m["x"], nullptr);
    EXPECT_STREQ(m["x"]->font_file, "x.pfb");  // the first met on the walk from the home slot
    ASSERT_NE(m["y"], nullptr);
    EXPECT_EQ(m["z"], nullptr);
    EXPECT_EQ(m[""], nullptr);
    // A list with nothing but a missing file must still give a map that can be looked up and
    // walked.
    Map empty({std::nullopt});
    EXPECT_EQ(empty["x"], nullptr);
    int32_t pos = 0;
    EXPECT_EQ(tex_fontmap_iter(empty.map, &pos), nullptr);
}

TEST(TexFontmap, HashAndTableGrowth) {
    EXPECT_EQ(tex_fontmap_hash("", 0), 0u);
    // The expected value is worked out in 64 bits, where unsigned overflow wraps. After "cm" h is
    // 99 * 65599 + 109 = 6494410; the last multiplication is applied once, after the loop.
    uint64_t h = 0;
    for (char c : std::string("cmr10")) h = h * 65599u + uint64_t(c);
    EXPECT_EQ(tex_fontmap_hash("cmr10", 5), h * 0x9e3779b1u);

    // 3000 names: the table holds each one at most 80% full, and finds every one.
    std::string text;
    for (int i = 0; i < 3000; i++) text += "f" + std::to_string(i) + " F" + std::to_string(i) + " <f.pfb\n";
    Map m({text});
    int found = 0;
    for (int i = 0; i < 3000; i++) {
        const std::string name = "f" + std::to_string(i);
        const tex_fontmap_entry* e = m[name.c_str()];
        if (e && "F" + std::to_string(i) == e->ps_name) found++;
    }
    EXPECT_EQ(found, 3000);
    int32_t pos = 0, n = 0;
    while (tex_fontmap_iter(m.map, &pos)) n++;
    EXPECT_EQ(n, 3000);
    // The 80% limit in whole numbers, mask being the slot count less one: 3000 * 5 = 15000 fits
    // 4096 * 4 = 16384 but not 2048 * 4 = 8192.
    EXPECT_LE(n * 5, (m.map->mask + 1) * 4);

    // 3500 names would fill the 4096 slots past 80%: the table doubles.
    text.clear();
    for (int i = 0; i < 3500; i++) text += "g" + std::to_string(i) + " <g.pfb\n";
    Map big({text});
    EXPECT_EQ(big.map->mask + 1, 8192);
    EXPECT_NE(big["g3499"], nullptr);
}

// The installed pdftex.map gives cmr10 and ptmr8r their font files.
TEST(TexFontmap, PdftexMapEntries) {
    auto path = texfont::kpsewhich("pdftex.map");
    if (!path) QVTEST_SKIP_MISSING("no pdftex.map");
    Map m({qvtest::read_file(*path)});
    const tex_fontmap_entry* cmr10 = m["cmr10"];
    ASSERT_NE(cmr10, nullptr);
    EXPECT_STREQ(cmr10->font_file, "cmr10.pfb");
    EXPECT_EQ(cmr10->encoding, nullptr);
    const tex_fontmap_entry* ptmr8r = m["ptmr8r"];
    ASSERT_NE(ptmr8r, nullptr);
    EXPECT_STREQ(ptmr8r->encoding, "8r.enc");
    EXPECT_STREQ(ptmr8r->font_file, "utmr8a.pfb");
    ASSERT_NE(ptmr8r->special, nullptr);
    EXPECT_NE(std::string(ptmr8r->special).find("ReEncodeFont"), std::string::npos);
}

// The caller frees the encoding with tex_enc_free. The stream is gone on return, so the names must
// not depend on it.
tex_enc* load_enc(Ctx& ctx, const std::string& text) {
    qvl_stream* s = texfont::stream_of(ctx, text);
    tex_enc* enc = tex_enc_load(ctx, s);
    qvl_stream_drop(ctx, s);
    return enc;
}

TEST(TexEnc, NamesCommentsAndDelimiters) {
    Ctx ctx;
    testing::internal::CaptureStderr();
    tex_enc* enc = load_enc(ctx, "/Enc [ /a /b ]");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tex_enc_load: incomplete encoding, 2 entries\n");
    EXPECT_STREQ(enc->name, "Enc");
    EXPECT_STREQ(tex_enc_get(enc, 0), "a");
    EXPECT_STREQ(tex_enc_get(enc, 1), "b");
    EXPECT_EQ(tex_enc_get(enc, 2), nullptr);
    EXPECT_EQ(tex_enc_get(enc, -1), nullptr);
    EXPECT_EQ(tex_enc_get(enc, 256), nullptr);
    tex_enc_free(ctx, enc);

    testing::internal::CaptureStderr();
    // The name is the last one before the bracket, hence Second and not First. A percent sign
    // hides the rest of its line, so z is lost and w follows y; a slash ends the name before it
    // without a blank.
    enc = load_enc(ctx, "% /NotThis [\n/First /Second[/x/y%/z\n/w\t/v]/after");
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(enc->name, "Second");
    std::vector<std::string> names;
    for (int c = 0; tex_enc_get(enc, c); c++) names.push_back(tex_enc_get(enc, c));
    EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "w", "v"}));
    tex_enc_free(ctx, enc);

    testing::internal::CaptureStderr();
    // Without a bracket the vector never starts, and the warning reports -1 entries instead of 0.
    enc = load_enc(ctx, "/OnlyAName");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tex_enc_load: incomplete encoding, -1 entries\n");
    EXPECT_STREQ(enc->name, "OnlyAName");
    tex_enc_free(ctx, enc);
}

TEST(TexEnc, FullVectorKeepsTheFirst256Names) {
    Ctx ctx;
    std::string text = "/Big [";
    // 300 names against 256 places: g0 to g255 fill the vector and the other 44 are dropped
    // without a warning.
    for (int i = 0; i < 300; i++) text += " /g" + std::to_string(i);
    text += " ] def";
    testing::internal::CaptureStderr();
    tex_enc* enc = load_enc(ctx, text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(tex_enc_get(enc, 255), "g255");
    tex_enc_free(ctx, enc);
}

TEST(TexEnc, TeXLive8rEncoding) {
    auto path = texfont::kpsewhich("8r.enc");
    if (!path) QVTEST_SKIP_MISSING("no 8r.enc");
    Ctx ctx;
    testing::internal::CaptureStderr();
    tex_enc* enc = load_enc(ctx, qvtest::read_file(*path));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(enc->name, "TeXBase1Encoding");
    EXPECT_STREQ(tex_enc_get(enc, 'A'), "A");
    EXPECT_STREQ(tex_enc_get(enc, '0'), "zero");
    EXPECT_STREQ(tex_enc_get(enc, 0), ".notdef");
    tex_enc_free(ctx, enc);
}

}  // namespace
