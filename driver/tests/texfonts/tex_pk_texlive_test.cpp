// The PK reader and the tracer on a real font: cmr10 at 600 dpi, made by
// mktexpk under a temporary TEXMFVAR, checked against pktype and FreeType.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BBOX_H
#include FT_OUTLINE_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>

#include "qvtest/support.h"
#include "tex_pk.h"
#include "texfont_support.h"

namespace {

namespace fs = std::filesystem;

// Makes cmr10.600pk once per test program; empty when it cannot be made.
const std::string& cmr10_600pk_path() {
    // A function-local static is initialised once, on the first call. Later calls return the same
    // string, also when it is empty, so a failed mktexpk run is not tried again by the next test.
    static std::string path = [] {
        // Static as well, because the returned path points below this folder and is used long
        // after the lambda has ended.
        static qvtest::TempDir var("texmfvar");
        auto pk = texfont::make_pk(var.path(), "cmr10", 600);
        return pk ? pk->string() : std::string();
    }();
    return path;
}

// A PK file's bytes, the font parsed from them and the loader's message, which explains a null pk.
// It must not be copied: the implicit copy would share pk, and both destructors would free it.
struct LoadedPk {
    std::string bytes;
    tex_pk* pk = nullptr;
    std::string message;
    explicit LoadedPk(const std::string& path) : bytes(qvtest::read_file(path)) {
        // Starts as an empty string, so message is well defined even if the loader writes nothing.
        char buffer[128] = "";
        pk = tex_pk_load(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), buffer, sizeof buffer);
        message = buffer;
    }
    ~LoadedPk() { tex_pk_free(pk); }
};

// cmr10 at 600 dpi traced into a PFB, with the size of one pixel in font units.
struct TracedCmr10 {
    // Stays null when the PK file could not be made. pk() dereferences it, so the tests look at
    // problem before they call pk().
    std::unique_ptr<LoadedPk> loaded;
    std::string pfb;
    double sx = 0, sy = 0;
    std::string problem;  // why it is not there
    // Stops at the first step that fails and leaves the reason in problem. The pfb and the scales
    // are only filled in when problem stays empty.
    TracedCmr10() {
        if (cmr10_600pk_path().empty()) {
            problem = "mktexpk could not make cmr10.600pk";
            return;
        }
        loaded = std::make_unique<LoadedPk>(cmr10_600pk_path());
        const tex_pk* pk = loaded->pk;
        if (!pk) {
            problem = loaded->message;
            return;
        }
        unsigned char* bytes = nullptr;
        size_t length = 0;
        if (tex_pk_to_type1(pk, "cmr10", &bytes, &length) != 0) {
            problem = "not traced";
            return;
        }
        pfb.assign(reinterpret_cast<char*>(bytes), length);
        // The tracer hands over a malloc'ed buffer, so it is released with free once pfb holds its
        // own copy.
        std::free(bytes);
        // The design size has 20 fraction bits: 10 << 20 becomes 10.0 points.
        const double ds = pk->design_size / 1048576.0;
        // hppp is pixels per point with 16 fraction bits, so the divisor is the number of pixels
        // in one em of 1000 units. At 600 dpi there are 600 / 72.27 = 8.302 pixels per point,
        // 83.02 per em at 10 pt, and one pixel is about 12.045 units.
        sx = 1000.0 / (ds * pk->hppp / 65536.0);
        sy = 1000.0 / (ds * pk->vppp / 65536.0);
    }
    const tex_pk* pk() const { return loaded->pk; }
};

// One character as pktype describes it. The bitmap has one byte per pixel, row after row from the
// top, 1 for black, which is the layout of tex_pk_glyph's bitmap, so the two compare directly.
struct PktypeGlyph {
    int code = 0, dyn_f = 0, tfm = 0, w = 0, h = 0, hoff = 0, voff = 0;
    std::vector<unsigned char> bitmap;
};

// Rebuilds each glyph's pixels from pktype's run listing: "(n)" white runs,
// "n" black runs, "[n]" repeat counts of the row being filled.
std::map<int, PktypeGlyph> pktype_glyphs(const std::string& listing) {
    std::map<int, PktypeGlyph> out;
    std::istringstream in(listing);
    std::string line;
    // The glyph being filled, null before the first character and after the last. It stays valid
    // while more glyphs are added, since a std::map does not move its elements.
    PktypeGlyph* g = nullptr;
    // These live outside the line loop because a glyph's runs can continue on the next line of the
    // listing.
    int row = 0, col = 0, repeat = 0;
    std::smatch m;
    const std::regex flag(R"(^\d+:\s+Flag byte = \d+\s+Character = (\d+))");
    const std::regex dyn(R"(Dynamic packing variable = (\d+))");
    const std::regex tfm(R"(TFM width = (-?\d+))");
    const std::regex dims(R"(Height = (\d+)\s+Width = (\d+)\s+X-offset = (-?\d+)\s+Y-offset = (-?\d+))");
    // Group 1 is a white run, group 2 a repeat count and group 3 a black run. The bracketed forms
    // come first, so the bare number only matches what they leave.
    const std::regex token(R"(\((\d+)\)|\[(\d+)\]|(\d+))");
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, flag)) {
            g = &out[std::stoi(m[1])];
            g->code = std::stoi(m[1]);
            continue;
        }
        if (!g) continue;
        if (std::regex_search(line, m, dyn)) {
            g->dyn_f = std::stoi(m[1]);
        } else if (std::regex_search(line, m, tfm)) {
            g->tfm = std::stoi(m[1]);
        } else if (std::regex_search(line, m, dims)) {
            g->h = std::stoi(m[1]);
            g->w = std::stoi(m[2]);
            g->hoff = std::stoi(m[3]);
            g->voff = std::stoi(m[4]);
            // Has to be sized before any run is read. Tokens on lines before the dimensions write
            // nothing, because h is still 0, and the reset below drops a repeat count they may
            // have left.
            g->bitmap.assign(size_t(g->w) * size_t(g->h), 0);
            row = col = repeat = 0;
        } else if (line.find("Postamble") != std::string::npos) {
            // Numbers in the postamble would otherwise be read as runs of the last glyph.
            g = nullptr;
        } else if (g->dyn_f != 14) {
            // A dynamic packing variable of 14 marks a glyph stored as a plain bitmap, which has
            // no runs to read. Its bitmap stays white here and the test does not compare it.
            for (auto it = std::sregex_iterator(line.begin(), line.end(), token); it != std::sregex_iterator(); ++it) {
                if ((*it)[2].matched) {
                    repeat = std::stoi((*it)[2]);
                    continue;
                }
                const bool black = (*it)[3].matched;
                int run = std::stoi(black ? (*it)[3] : (*it)[1]);
                // A run can cross row ends. With width 5, column 3 and a run of 9, it takes 2
                // pixels to finish the row, 5 for the next one and 2 more, and ends at column 2.
                while (run > 0 && row < g->h) {
                    const int take = std::min(run, g->w - col);
                    for (int k = 0; k < take; k++) g->bitmap[size_t(row * g->w + col + k)] = black;
                    col += take;
                    run -= take;
                    if (col == g->w) {
                        // Only a finished row can be repeated, so the count waits until here. A
                        // count of 2 on row 4 copies it to rows 5 and 6, and filling goes on at
                        // row 7. The bound on row + k keeps the copies inside the bitmap.
                        for (int k = 1; k <= repeat && row + k < g->h; k++)
                            std::copy_n(g->bitmap.begin() + row * g->w, g->w, g->bitmap.begin() + (row + k) * g->w);
                        row += repeat + 1;
                        repeat = 0;
                        col = 0;
                    }
                }
            }
        }
    }
    return out;
}

TEST(TexPkTeXLive, Cmr10At600DpiMatchesPktype) {
    QVTEST_REQUIRE_PROGRAM("pktype");
    const std::string& path = cmr10_600pk_path();
    if (path.empty()) QVTEST_SKIP_MISSING("mktexpk could not make cmr10.600pk");
    LoadedPk loaded(path);
    ASSERT_NE(loaded.pk, nullptr) << loaded.message;
    auto listing = qvtest::run({"pktype", path});
    ASSERT_TRUE(listing.ok()) << listing.err;
    const auto reference = pktype_glyphs(listing.out);
    // Equal counts, together with the lookup of each listed code below, mean that the reader has
    // no glyph that pktype does not list.
    EXPECT_EQ(loaded.pk->glyph_count, int(reference.size()));
    EXPECT_EQ(loaded.pk->design_size, 10 << 20);
    // pktype prints the raw fixed-point integer, so it can be searched for as text without
    // rounding.
    EXPECT_NE(listing.out.find("horizontal = " + std::to_string(loaded.pk->hppp)), std::string::npos);
    for (const auto& [code, want] : reference) {
        const tex_pk_glyph* g = loaded.pk->glyph[code];
        ASSERT_NE(g, nullptr) << code;
        EXPECT_EQ(g->tfm_width, want.tfm) << code;
        EXPECT_EQ(g->w, want.w) << code;
        EXPECT_EQ(g->h, want.h) << code;
        EXPECT_EQ(g->hoff, want.hoff) << code;
        EXPECT_EQ(g->voff, want.voff) << code;
        // Sizes and offsets have been compared by now; only the pixels are left out for plain
        // bitmaps and empty glyphs.
        if (want.dyn_f == 14 || g->w == 0 || g->h == 0) continue;
        EXPECT_EQ(std::vector<unsigned char>(g->bitmap, g->bitmap + g->w * g->h), want.bitmap) << code;
    }
}

// Every traced glyph opens in FreeType with its outline box on its pixel box.
TEST(TexPkTeXLive, Cmr10TracedIntoAType1FontThatFreeTypeOpens) {
    TracedCmr10 traced;
    // A font that could not be made skips the test, while a font that was made but not read or
    // traced fails it on the next line.
    if (cmr10_600pk_path().empty()) QVTEST_SKIP_MISSING(traced.problem);
    ASSERT_TRUE(traced.problem.empty()) << traced.problem;
    const tex_pk* pk = traced.pk();
    const double sx = traced.sx, sy = traced.sy;

    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face face;
    // FreeType reads from this memory without copying it, so traced.pfb must stay unchanged until
    // FT_Done_Face.
    ASSERT_EQ(FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(traced.pfb.data()), FT_Long(traced.pfb.size()),
                                 0, &face),
              0);
    EXPECT_STREQ(FT_Get_Postscript_Name(face), "cmr10");
    // The extra glyph is .notdef, which a Type 1 font has to define.
    EXPECT_EQ(face->num_glyphs, pk->glyph_count + 1);
    EXPECT_EQ(face->units_per_EM, 1000);
    bool adobe_custom = FT_Select_Charmap(face, FT_ENCODING_ADOBE_CUSTOM) == 0;
    EXPECT_TRUE(adobe_custom);

    int checked = 0;
    for (const tex_pk_glyph* g : pk->glyph) {
        if (!g) continue;
        char buffer[16];
        const char* name = tex_pk_glyph_name(g->code, buffer);
        const FT_UInt index = FT_Get_Name_Index(face, name);
        // Index 0 is FreeType's answer for an unknown name.
        ASSERT_NE(index, 0u) << name;
        if (adobe_custom) {
            EXPECT_EQ(FT_Get_Char_Index(face, g->code), index) << name;
        }
        // Without scaling, metrics and outline are in font units and need no conversion from 26.6
        // pixels.
        ASSERT_EQ(FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE), 0) << name;
        // The TFM width is a fraction of the design size with 20 fraction bits: 0x80000 is 0.5 and
        // gives an advance of 500.
        EXPECT_EQ(face->glyph->metrics.horiAdvance, std::lround(g->tfm_width / 1048576.0 * 1000.0)) << name;
        // The box of the black pixels, in font units.
        int c0 = g->w, c1 = -1, r0 = g->h, r1 = -1;
        // The box starts inside out, so c1 is still -1 afterwards only if no pixel is black.
        for (int r = 0; r < g->h; r++)
            for (int c = 0; c < g->w; c++)
                if (g->bitmap[r * g->w + c]) {
                    c0 = std::min(c0, c);
                    c1 = std::max(c1, c);
                    r0 = std::min(r0, r);
                    r1 = std::max(r1, r);
                }
        if (c1 < 0) {
            EXPECT_EQ(face->glyph->outline.n_contours, 0) << name;
            continue;
        }
        // This gives the exact extent of the curves, not the box of their control points, which
        // may be larger.
        FT_BBox box;
        ASSERT_EQ(FT_Outline_Get_BBox(&face->glyph->outline, &box), 0);
        // hoff counts pixels from the left column to the reference point. With c0 = 0 and hoff =
        // -3 the ink starts 3 pixels to the right, at 3 * 12.045, rounded to 36.
        EXPECT_EQ(box.xMin, std::lround(sx * (c0 - g->hoff))) << name;
        EXPECT_EQ(box.xMax, std::lround(sx * (c1 + 1 - g->hoff))) << name;
        // Rows count downwards and y upwards, hence the subtraction. With voff = 40 and black rows
        // 0 to 39, the top is at 40 pixels and the bottom at 40 - 40 = 0.
        EXPECT_EQ(box.yMax, std::lround(sy * (g->voff - r0))) << name;
        EXPECT_EQ(box.yMin, std::lround(sy * (g->voff - (r1 + 1)))) << name;
        checked++;
    }
    // Shows that the loop really compared glyphs: each of cmr10's 128 characters has ink.
    EXPECT_EQ(checked, 128);
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
}

// The PFB as a PostScript program (PFA): the binary segment in hexadecimal.
std::string pfa_of(const std::string& file) {
    const auto* pfb = reinterpret_cast<const unsigned char*>(file.data());
    const size_t length = file.size();
    std::string out;
    size_t pos = 0;
    // A PFB segment starts with byte 128, a type and a four-byte little-endian length. Type 3 ends
    // the file and has no length, so the loop stops there or when fewer than six bytes are left.
    while (pos + 6 <= length && pfb[pos] == 128 && pfb[pos + 1] != 3) {
        const int type = pfb[pos + 1];
        const size_t n =
            size_t(pfb[pos + 2]) | size_t(pfb[pos + 3]) << 8 | size_t(pfb[pos + 4]) << 16 | size_t(pfb[pos + 5]) << 24;
        const unsigned char* data = pfb + pos + 6;
        if (type == 1) {
            out.append(reinterpret_cast<const char*>(data), n);
        } else {
            static const char hex[] = "0123456789abcdef";
            // Two digits per byte, high half first, and a line break after 32 bytes. PostScript's
            // eexec accepts hexadecimal and ignores the line breaks.
            for (size_t i = 0; i < n; i++) {
                out += hex[data[i] >> 4];
                out += hex[data[i] & 15];
                if (i % 32 == 31) out += '\n';
            }
            out += '\n';
        }
        pos += 6 + n;
    }
    return out;
}

// Ghostscript runs the traced font as PostScript and draws each glyph where
// its outline box says.
TEST(TexPkTeXLive, Cmr10TracedFontDrawsInGhostscript) {
    QVTEST_REQUIRE_PROGRAM("gs");
    TracedCmr10 traced;
    if (cmr10_600pk_path().empty()) QVTEST_SKIP_MISSING(traced.problem);
    ASSERT_TRUE(traced.problem.empty()) << traced.problem;
    const double sx = traced.sx, sy = traced.sy;
    qvtest::TempDir dir("gsfont");
    qvtest::write_file(dir / "cmr10.pfa", pfa_of(traced.pfb));
    // These characters go into a PostScript string as they are, so a parenthesis or backslash
    // would need escaping first. For these three, cmr10's codes equal ASCII, so the character also
    // indexes the glyph table.
    for (char c : std::string("Ag.")) {
        const tex_pk_glyph* g = traced.pk()->glyph[int(c)];
        ASSERT_NE(g, nullptr);
        // Drawn at 100 pt from (100, 100): one font unit is 0.1 pt.
        auto r = qvtest::run(
            {"gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=bbox", (dir / "cmr10.pfa").string(), "-c",
             std::string("/cmr10 findfont 100 scalefont setfont 100 100 moveto (") + c + ") show showpage"});
        ASSERT_TRUE(r.ok()) << r.err << r.out;
        std::smatch m;
        // The bbox device reports on standard error, so both streams are searched.
        const std::string report = r.err + r.out;
        ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(%%HiResBoundingBox: (\S+) (\S+) (\S+) (\S+))")))
            << report;
        // Pixel box of the glyph (cmr10's bitmaps have no white margins).
        EXPECT_NEAR(std::stod(m[1]), 100 + 0.1 * std::lround(sx * -g->hoff), 0.2) << c;
        // The bottom edge lies h rows below the top edge at voff. The tolerance of 0.2 pt equals
        // two font units at this size.
        EXPECT_NEAR(std::stod(m[2]), 100 + 0.1 * std::lround(sy * (g->voff - g->h)), 0.2) << c;
        EXPECT_NEAR(std::stod(m[3]), 100 + 0.1 * std::lround(sx * (g->w - g->hoff)), 0.2) << c;
        EXPECT_NEAR(std::stod(m[4]), 100 + 0.1 * std::lround(sy * g->voff), 0.2) << c;
    }
}

}  // namespace
