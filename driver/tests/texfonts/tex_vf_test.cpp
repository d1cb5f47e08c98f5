/*
 * Feeds virtual font files to the VF loader, first hand-built bytes and then the files of an
 * installed TeX Live, and checks the packets, the sub-fonts and the errors. Manager joins a
 * context, a folder of test files and a resource manager. Its load() parses bytes directly, while
 * dvi_resmanager_get_tex_font finds a font by name. Font definitions inside a VF go through the
 * same manager, so loading one font can load others, and a name maps to one shared record. Test
 * files have to be written before a font that needs them is requested, and start() must have run
 * before m is used directly.
 */
#include "tex_vf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>

#include "dvi_resmanager.h"
#include "qvtest/support.h"
#include "texfont_support.h"

namespace {

using texfont::be;
using texfont::Ctx;

// A manager over one folder of test files (plus any extra roots).
struct Manager {
    // The order of members matters. The destructor body frees m first; then folders, dir and ctx
    // go in reverse order of declaration, so what the manager uses outlives it.
    Ctx ctx;
    qvtest::TempDir dir{"vf"};
    std::unique_ptr<texfont::FolderHooks> folders;
    dvi_resmanager* m = nullptr;
    void start(std::vector<std::filesystem::path> roots = {}) {
        // The test folder is always a root and comes before the extra ones.
        roots.insert(roots.begin(), dir.path());
        folders = std::make_unique<texfont::FolderHooks>(roots);
        m = dvi_resmanager_new(ctx, folders->hooks());
    }
    ~Manager() { dvi_resmanager_free(ctx, m); }
    // Loads VF bytes directly; returns the VF or sets *error.
    tex_vf* load(const std::string& bytes, std::string* error = nullptr) {
        // Tests that need no extra roots can call load() at once and get a manager over the test
        // folder alone.
        if (!m) start();
        qvl_stream* s = texfont::stream_of(ctx, bytes);
        // Remains null when the loader throws, which is how the callers recognise a rejected file.
        tex_vf* vf = nullptr;
        qvl_try(ctx) { vf = tex_vf_load(ctx, dvi_resmanager_vf_fonts(m), s); }
        qvl_catch(ctx) {
            if (error) *error = qvl_err_caught_message(ctx);
        }
        // Dropped on both paths; the VF is used after this and must not need the stream.
        qvl_stream_drop(ctx, s);
        return vf;
    }
};

TEST(TexVf, PacketTable) {
    Manager mg;
    const std::string dvi = "\x80\x41";  // set_char... any bytes: the program is not read here
    tex_vf* vf = mg.load(texfont::vf_bytes(texfont::vf_short_char(65, 0x80000, dvi), "comment"));
    ASSERT_NE(vf, nullptr);
    // This is the size of the table, not the number of packets: one packet with code 65 gives 128
    // slots.
    EXPECT_EQ(vf->packet_count, 128u);
    // An empty slot inside the table, the first code past it and a negative code all read as null.
    EXPECT_EQ(tex_vf_get(vf, 64), nullptr);
    EXPECT_EQ(tex_vf_get(vf, 128), nullptr);
    EXPECT_EQ(tex_vf_get(vf, -1), nullptr);
    const tex_vf_packet* p = tex_vf_get(vf, 65);
    ASSERT_NE(p, nullptr);
    // Built with the stored length, since a DVI program is binary and may contain zero bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->dvi), p->length), dvi);
    EXPECT_EQ(p->tfm_width, 0x80000);
    EXPECT_EQ(tex_vf_default_font(vf), -1);
    EXPECT_EQ(vf->checksum, 0x12345678u);
    EXPECT_EQ(vf->design_size, 10 << 20);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(vf->comment), vf->comment_length), "comment");
    tex_vf_free(mg.ctx, vf);

    // Long packets, an empty program, a code stored twice (the later wins), and
    // codes that cannot index a table (skipped).
    vf =
        mg.load(texfont::vf_bytes(texfont::vf_long_char(300, -5, "abc") + texfont::vf_short_char(0, 1, "") +
                                  texfont::vf_short_char(7, 1, "x") + texfont::vf_short_char(7, 2, "yz") +
                                  texfont::vf_long_char(0x80000000u, 1, "n") + texfont::vf_long_char(0x10000, 1, "m")));
    ASSERT_NE(vf, nullptr);
    // Code 300 needs a table of 512. The size also shows that the skipped codes 0x10000 and
    // 0x80000000 did not make it grow.
    EXPECT_EQ(vf->packet_count, 512u);
    ASSERT_NE(tex_vf_get(vf, 300), nullptr);
    // The width of a long packet is a signed four-byte number, so -5 must come back negative.
    EXPECT_EQ(tex_vf_get(vf, 300)->tfm_width, -5);
    ASSERT_NE(tex_vf_get(vf, 0), nullptr);
    // An empty program still gives a packet, which differs from a code without one.
    EXPECT_EQ(tex_vf_get(vf, 0)->length, 0u);
    EXPECT_EQ(tex_vf_get(vf, 7)->length, 2u);
    EXPECT_EQ(tex_vf_get(vf, 7)->tfm_width, 2);
    tex_vf_free(mg.ctx, vf);
}

TEST(TexVf, BadFilesAreRejected) {
    const std::string good = texfont::vf_bytes(texfont::vf_short_char(65, 0, "ab"));
    struct Case {
        const char* what;
        std::string bytes;
        const char* error;
    };
    // A short packet has a length byte, a code byte and a three-byte width, so its first six bytes
    // hold the header and one of the two program bytes. The length 0xFFFFFFF0 is 16 below 2^32:
    // added to a position past the preamble in 32 bits, it would wrap to a small number and seem
    // to fit.
    const Case cases[] = {
        {"15 bytes", good.substr(0, 15), "tex_vf_load: file is too small"},
        {"no preamble", "\xF6" + good.substr(1), "tex_vf_load: file doesn't start with preamble"},
        {"bad id", "\xF7\xCB" + good.substr(2), "tex_vf_load: invalid preamble ID"},
        {"comment past the end", "\xF7\xCA\xFF" + std::string(20, '\0'), "tex_vf_load: truncated file"},
        {"fnt_def header cut", texfont::vf_bytes(texfont::vf_fnt_def(0, "cmr10").substr(0, 10), "", false),
         "tex_vf_load: truncated file"},
        {"fnt_def name cut", texfont::vf_bytes(texfont::vf_fnt_def(0, "cmr10").substr(0, 17), "", false),
         "tex_vf_load: truncated file"},
        {"short_char header cut", texfont::vf_bytes("\x02\x41\x00", "long comment", false),
         "tex_vf_load: truncated file"},
        {"long_char header cut", texfont::vf_bytes("\xF2" + be(1, 4) + be(65, 4), "", false),
         "tex_vf_load: truncated file"},
        {"program past the end", texfont::vf_bytes(texfont::vf_short_char(65, 0, "ab").substr(0, 6), "", false),
         "tex_vf_load: truncated file (or DVI program is too long)"},
        {"program up to the end", texfont::vf_bytes(texfont::vf_short_char(65, 0, "ab"), "", false),
         "tex_vf_load: truncated file (or DVI program is too long)"},
        {"long program", texfont::vf_bytes("\xF2" + be(0xFFFFFFF0u, 4) + be(65, 4) + be(0, 4) + "abc"),
         "tex_vf_load: truncated file (or DVI program is too long)"},
        {"pre inside", texfont::vf_bytes("\xF7"), "tex_vf_load: invalid opcode"},
        {"opcode 250", texfont::vf_bytes(texfont::vf_short_char(65, 0, "") + "\xFA"), "tex_vf_load: invalid opcode"},
    };
    for (const Case& c : cases) {
        // A new manager for each case, so nothing from an earlier file can affect the next one.
        Manager mg;
        std::string error;
        tex_vf* vf = mg.load(c.bytes, &error);
        EXPECT_EQ(vf, nullptr) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        tex_vf_free(mg.ctx, vf);
    }
}

TEST(TexVf, FontDefinitionsResolveThroughTheManager) {
    Manager mg;
    texfont::TfmSpec tfm;
    tfm.bc = tfm.ec = 65;
    tfm.char_info = {texfont::char_info(1, 0, 0, 0)};
    tfm.widths = {0, 0x80000};
    mg.dir.write("base.tfm", texfont::tfm_bytes(tfm));
    // Lies in a subfolder, so the lookup has to search below the root as well.
    mg.dir.write("sub/areabase.tfm", texfont::tfm_bytes(tfm));
    mg.start();
    tex_vf* vf = mg.load(texfont::vf_bytes(
        texfont::vf_fnt_def(-3, "base", 1 << 20, 10 << 20, 4) + texfont::vf_fnt_def(5, "base", 2 << 20) +
        texfont::vf_fnt_def(0, "base", 3 << 20, 10 << 20, 2, "area") + texfont::vf_fnt_def(10000, "base", 1, 1, 3) +
        texfont::vf_short_char(65, 0, "\xAB")));
    ASSERT_NE(vf, nullptr);
    // The first number defined is the default, even one the table cannot hold.
    EXPECT_EQ(tex_vf_default_font(vf), -3);
    dvi_fonttable* fonts = tex_vf_fonttable(vf);
    dvi_font_entry* five = dvi_fonttable_get(mg.ctx, fonts, 5);
    ASSERT_NE(five->font, nullptr);
    auto* base = static_cast<dvi_tex_font*>(five->font);
    EXPECT_STREQ(base->name, "base");
    ASSERT_NE(base->tfm, nullptr);
    EXPECT_EQ(tex_tfm_char_width(base->tfm, 65), 0x80000);
    // Scale and checksum belong to the table entry, not to the font. Definitions -3 and 5 both
    // name base, but this is the 2 << 20 of definition 5.
    EXPECT_EQ(five->s, 2 << 20);
    EXPECT_EQ(five->checksum, 0xCAFEu);
    // Area and name together name the font.
    auto* zero = static_cast<dvi_tex_font*>(dvi_fonttable_get(mg.ctx, fonts, 0)->font);
    ASSERT_NE(zero, nullptr);
    EXPECT_STREQ(zero->name, "areabase");
    EXPECT_NE(zero->tfm, nullptr);
    // A number too large for the table reads as null and leaves the capacity at 8, which is enough
    // for 0 and 5.
    EXPECT_EQ(dvi_fonttable_get(mg.ctx, fonts, 10000), nullptr);
    EXPECT_EQ(fonts->capacity, 8);
    tex_vf_free(mg.ctx, vf);
    // The same name gives the same record.
    EXPECT_EQ(dvi_resmanager_get_tex_font(mg.ctx, mg.m, "base", 4), base);
}

TEST(TexVf, VirtualFontsNamingThemselvesOrNestedDeeplyStop) {
    Manager mg;
    // a.vf names itself and b; b names a.
    mg.dir.write("a.vf", texfont::vf_bytes(texfont::vf_fnt_def(0, "a") + texfont::vf_fnt_def(1, "b") +
                                           texfont::vf_short_char(65, 0, "\x80")));
    mg.dir.write("b.vf", texfont::vf_bytes(texfont::vf_fnt_def(0, "a") + texfont::vf_short_char(65, 0, "\x80")));
    // d0.vf -> d1.vf -> ... -> d99.vf
    for (int i = 0; i < 100; i++)
        mg.dir.write("d" + std::to_string(i) + ".vf",
                     texfont::vf_bytes(texfont::vf_fnt_def(0, "d" + std::to_string(i + 1)) +
                                       texfont::vf_short_char(65, 0, "\x80")));
    // Names with NUL bytes: each distinct name is one record, so a VF naming
    // itself under such names does not fan out.
    const std::string nul1("z\0", 2), nul2("z\0\0", 3);
    mg.dir.write("z.vf", texfont::vf_bytes(texfont::vf_fnt_def(0, nul1) + texfont::vf_fnt_def(1, nul2) +
                                           texfont::vf_short_char(65, 0, "\x80")));
    mg.start();
    dvi_tex_font* a = dvi_resmanager_get_tex_font(mg.ctx, mg.m, "a", 1);
    ASSERT_NE(a->vf, nullptr);
    // The font's own definition leads back to its record instead of loading the file again, which
    // is what ends the recursion.
    EXPECT_EQ(dvi_fonttable_get(mg.ctx, a->vf->fonts, 0)->font, a);
    auto* b = static_cast<dvi_tex_font*>(dvi_fonttable_get(mg.ctx, a->vf->fonts, 1)->font);
    ASSERT_NE(b->vf, nullptr);
    EXPECT_EQ(dvi_fonttable_get(mg.ctx, b->vf->fonts, 0)->font, a);

    dvi_tex_font* z = dvi_resmanager_get_tex_font(mg.ctx, mg.m, "z", 1);
    ASSERT_NE(z->vf, nullptr);
    int records = 0;
    // The three records are "z", "z" with one zero byte and "z" with two. Comparing names only up
    // to the first zero byte would merge them.
    for (dvi_tex_font* f = mg.m->tex_fonts; f; f = f->next) records += f->name[0] == 'z';
    EXPECT_EQ(records, 3);
    // Passing the full length finds the very record that the VF's second definition made.
    EXPECT_EQ(dvi_resmanager_get_tex_font(mg.ctx, mg.m, nul2.data(), nul2.size()),
              dvi_fonttable_get(mg.ctx, z->vf->fonts, 1)->font);

    // Drops the warnings of the fonts above, so the search below only sees those of the d chain.
    mg.ctx.warnings.clear();
    dvi_tex_font* d0 = dvi_resmanager_get_tex_font(mg.ctx, mg.m, "d0", 2);
    EXPECT_NE(d0->vf, nullptr);
    int depth = 0;
    // Follows font 0 from VF to VF and counts those that were loaded. With the 32 levels named in
    // the warning, d0 to d31 have a VF and d32 has none, so the walk ends long before d99.
    for (dvi_tex_font* f = d0; f && f->vf; depth++)
        f = static_cast<dvi_tex_font*>(dvi_fonttable_get(mg.ctx, f->vf->fonts, 0)->font);
    EXPECT_EQ(depth, DVI_VF_DEPTH_LIMIT);
    bool warned = false;
    for (const auto& w : mg.ctx.warnings)
        warned |= w.find("could not load VF file, skipping font (error virtual fonts nested more than 32 deep)") !=
                  std::string::npos;
    // Reaching the limit skips the inner font with a warning, while d0 itself remains usable.
    EXPECT_TRUE(warned);
}

// The folders for the TeX Live tests, metrics as well as virtual fonts, since sub-fonts need their
// TFM files. The /usr/share/texmf folders are added whether or not a TeX Live tree is found.
std::vector<std::filesystem::path> texlive_font_roots() {
    std::vector<std::filesystem::path> roots;
    if (auto dist = texfont::texmf_dist()) {
        roots.push_back(*dist / "fonts/tfm");
        roots.push_back(*dist / "fonts/vf");
    }
    roots.push_back("/usr/share/texmf/fonts/tfm");
    roots.push_back("/usr/share/texmf/fonts/vf");
    return roots;
}

// Every VF that TeX Live ships loads, sub-fonts included.
TEST(TexVf, TeXLiveVirtualFontsLoad) {
    auto dist = texfont::texmf_dist();
    if (!dist) QVTEST_SKIP_MISSING("TeX Live is not installed");
    Manager mg;
    mg.start(texlive_font_roots());
    int loaded = 0, with_fonts = 0;
    std::map<std::string, int> per_folder;
    for (const auto& file : texfont::files_under(*dist / "fonts/vf", ".vf")) {
        const std::string name = file.stem().string();
        // Asks by name and not by path, so the search through the roots is tested along with the
        // loader.
        dvi_tex_font* f = dvi_resmanager_get_tex_font(mg.ctx, mg.m, name.c_str(), name.size());
        EXPECT_NE(f->vf, nullptr) << file;
        if (!f->vf) continue;
        loaded++;
        per_folder[file.parent_path().filename().string()]++;
        // The default font is -1 when a VF defines none, so this counts the files that define at
        // least one with a usable number.
        if (tex_vf_default_font(f->vf) >= 0) with_fonts++;
    }
    // A sub-font that fails to load leaves the outer VF in place, so it only shows up as a
    // warning.
    for (const auto& w : mg.ctx.warnings) EXPECT_EQ(w.find("could not load"), std::string::npos) << w;
    // The minimums make the test fail if the folder search finds too little to check.
    EXPECT_GT(loaded, 500);
    EXPECT_EQ(with_fonts, loaded);
    EXPECT_GT(per_folder["txfonts"], 10);
    EXPECT_GT(per_folder["palatino"], 5);
}

// The fonts and characters of txr.vf and pplr7t.vf are those vftovp lists.
TEST(TexVf, MatchesVftovp) {
    QVTEST_REQUIRE_PROGRAM("vftovp");
    Manager mg;
    mg.start(texlive_font_roots());
    for (const char* name : {"txr", "pplr7t"}) {
        auto vf_path = texfont::kpsewhich(std::string(name) + ".vf");
        auto tfm_path = texfont::kpsewhich(std::string(name) + ".tfm");
        // vftovp needs the VF and its TFM file together, so either one missing skips the test.
        if (!vf_path || !tfm_path) QVTEST_SKIP_MISSING("no " << name);
        auto vp = qvtest::run({"vftovp", vf_path->string(), tfm_path->string()});
        ASSERT_TRUE(vp.ok()) << vp.err;
        dvi_tex_font* f = dvi_resmanager_get_tex_font(mg.ctx, mg.m, name, std::strlen(name));
        ASSERT_NE(f->vf, nullptr);
        std::regex mapfont(R"(\(MAPFONT D (\d+)\s+\(FONTNAME (\S+)\))");
        int fonts = 0;
        for (auto it = std::sregex_iterator(vp.out.begin(), vp.out.end(), mapfont); it != std::sregex_iterator();
             ++it) {
            // The number in the listing is used as the index into the font table, so the two
            // numberings have to agree.
            auto* sub = static_cast<dvi_tex_font*>(dvi_fonttable_get(mg.ctx, f->vf->fonts, std::stoi((*it)[1]))->font);
            ASSERT_NE(sub, nullptr) << name;
            EXPECT_EQ(std::string(sub->name), (*it)[2].str()) << name;
            EXPECT_NE(sub->tfm, nullptr) << sub->name;
            fonts++;
        }
        // If the pattern matched nothing, the loop above would pass without a single comparison.
        EXPECT_GT(fonts, 0);
        size_t characters = 0;
        // Stepping pos past each match keeps find from returning the same one forever.
        for (size_t pos = 0; (pos = vp.out.find("(CHARACTER ", pos)) != std::string::npos; pos++) characters++;
        size_t packets = 0;
        // packet_count includes empty slots, so only codes that have a packet are counted against
        // the listing.
        for (uint32_t c = 0; c < f->vf->packet_count; c++) packets += tex_vf_get(f->vf, c) != nullptr;
        EXPECT_EQ(packets, characters) << name;
    }
}

}  // namespace
