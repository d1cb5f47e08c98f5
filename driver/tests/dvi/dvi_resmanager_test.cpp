/*
 * Checks how the resource manager turns a TeX font name into one record that gathers its map
 * entry, encoding, metrics and font program. Each test writes or locates support files, hands
 * their folders to a manager through FolderHooks, looks names up and frees the manager with the
 * context it was made with. That context collects warnings across lookups, so the list is cleared
 * before exact messages are checked. Repeated lookups must give back the same record, encoding or
 * slot, and damaged files must leave a record with null parts.
 */
#include "dvi_resmanager.h"

#include <gtest/gtest.h>

#include "fonts.h"
#include "qvtest/support.h"
#include "texfont_support.h"

namespace {

using texfont::Ctx;

// Compares whole messages, not fragments, so a change to the wording of a warning has to be made
// in these tests as well.
bool has_warning(const Ctx& ctx, const std::string& text) {
    for (const auto& w : ctx.warnings)
        if (w == text) return true;
    return false;
}

TEST(DviResmanager, TeXFontsFromMapsTfmVfAndEncodings) {
    Ctx ctx;
    qvtest::TempDir dir("resmgr");
    dir.write("pdftex.map", "dup DupOne <dup1.pfb\nmapped Mapped <mapped.enc <mapped.pfb\nencfree Free <x.enc\n");
    dir.write("kanjix.map", "dup DupTwo <dup2.pfb\n");
    dir.write("mapped.enc", "/M [ /alpha /beta ]\n");
    texfont::TfmSpec tfm;
    dir.write("mapped.tfm", texfont::tfm_bytes(tfm));
    dir.write("broken.tfm", "not a tfm at all, just text");
    // The length is given because the third byte is zero and would otherwise end the string early.
    dir.write("broken.vf", std::string("\xF7\xCA\x00", 3) + "short");
    texfont::FolderHooks folders({dir.path()});
    dvi_resmanager* m = dvi_resmanager_new(ctx, folders.hooks());

    // pdftex.map comes first in the joined text, so its entry is found.
    const tex_fontmap_entry* dup = tex_fontmap_lookup(m->fontmap, "dup");
    ASSERT_NE(dup, nullptr);
    EXPECT_STREQ(dup->font_file, "dup1.pfb");

    testing::internal::CaptureStderr();
    // Names come as a pointer and a length. Six characters of "mappedXYZ" must be looked up as
    // "mapped", so the manager can't rely on a terminating zero.
    dvi_tex_font* mapped = dvi_resmanager_get_tex_font(ctx, m, "mappedXYZ", 6);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(mapped->name, "mapped");
    EXPECT_EQ(mapped->mapped, 1);
    ASSERT_NE(mapped->encoding, nullptr);
    // Encoding slots count from 0, so slot 1 of [ /alpha /beta ] is beta.
    EXPECT_STREQ(tex_enc_get(mapped->encoding, 1), "beta");
    // Asking for the encoding by its file name gives the very object the font holds, so encodings
    // are shared and a font must not free its own.
    EXPECT_EQ(dvi_resmanager_get_tex_enc(ctx, m, "mapped.enc"), mapped->encoding);
    EXPECT_NE(mapped->tfm, nullptr);
    EXPECT_EQ(dvi_resmanager_get_tex_font(ctx, m, "mapped", 6), mapped);

    // An entry naming only an encoding does not map the font.
    dvi_tex_font* free_font = dvi_resmanager_get_tex_font(ctx, m, "encfree", 7);
    EXPECT_EQ(free_font->mapped, 0);
    EXPECT_EQ(free_font->encoding, nullptr);
    EXPECT_EQ(dvi_resmanager_get_tex_enc(ctx, m, "missing.enc"), nullptr);

    // Drops what the earlier lookups reported, so the checks below see only the warnings for
    // "broken".
    ctx.warnings.clear();
    // Both the TFM and the VF file exist but can't be parsed. The lookup still returns a record,
    // with either pointer null, so callers have to test each part before using it.
    dvi_tex_font* broken = dvi_resmanager_get_tex_font(ctx, m, "broken", 6);
    EXPECT_EQ(broken->tfm, nullptr);
    EXPECT_EQ(broken->vf, nullptr);
    EXPECT_TRUE(has_warning(ctx,
                            "dvi_resmanager_get_tex_font(broken): could not load TFM file, ignoring metrics "
                            "(error tex_tfm_load: Inconsistent length values)"));
    EXPECT_TRUE(has_warning(ctx,
                            "dvi_resmanager_get_tex_font(broken): could not load VF file, skipping font "
                            "(error tex_vf_load: file is too small)"));
    EXPECT_TRUE(has_warning(ctx, "dvi_resmanager_get_tex_font(broken): no font file nor VF file found"));
    dvi_resmanager_free(ctx, m);
}

// The installed maps give ptmr8r its font file and the 8r encoding.
TEST(DviResmanager, TeXLiveTimesThroughPdftexMap) {
    // The test is skipped unless all three files are found. Their folders are passed separately
    // because they need not be the same.
    auto map = texfont::kpsewhich("pdftex.map");
    auto enc = texfont::kpsewhich("8r.enc");
    auto tfm = texfont::kpsewhich("ptmr8r.tfm");
    if (!map || !enc || !tfm) QVTEST_SKIP_MISSING("TeX Live's Times fonts are not installed");
    Ctx ctx;
    texfont::FolderHooks folders({map->parent_path(), enc->parent_path(), tfm->parent_path()});
    dvi_resmanager* m = dvi_resmanager_new(ctx, folders.hooks());
    dvi_tex_font* f = dvi_resmanager_get_tex_font(ctx, m, "ptmr8r", 6);
    EXPECT_EQ(f->mapped, 1);
    ASSERT_NE(f->encoding, nullptr);
    // The name is the one declared inside the encoding file, not the file name 8r.enc.
    EXPECT_STREQ(f->encoding->name, "TeXBase1Encoding");
    ASSERT_NE(f->tfm, nullptr);
    EXPECT_GT(tex_tfm_char_width(f->tfm, 'A'), 0);
    dvi_resmanager_free(ctx, m);
}

// A PK file named as a font program is traced into a Type 1 font named after the
// file; slots are per file and face index, and a second use re-checks the file.
TEST(DviResmanager, PkFontProgramsAndFontSlots) {
    Ctx ctx;
    qvtest::TempDir dir("resmgr");
    dir.write("pdftex.map", "pkfont PkFont <pkfont.600pk\nbadpk BadPk <bad.600pk\n");
    // The glyph for 'A' is drawn as five rows of four pixels, enough for the tracer to make an
    // outline from.
    texfont::PkGlyph a{'A', 1 << 19, 0, 7, {"##..", "####", "..##", "####", "##.."}};
    dir.write("pkfont.600pk", texfont::pk_bytes({a}));
    dir.write("bad.600pk", std::string("\xF7\x59", 2) + "broken");
    texfont::FolderHooks folders({dir.path()});
    dvi_resmanager* m = dvi_resmanager_new(ctx, folders.hooks());
    testing::internal::CaptureStderr();
    dvi_tex_font* f = dvi_resmanager_get_tex_font(ctx, m, "pkfont", 6);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(f->font, nullptr);
    FT_Face face = qvl_font_ft_face(ctx, f->font);
    ASSERT_NE(face, nullptr);
    // The name is the file name without ".600pk". The map's own name for the font, PkFont, isn't
    // used here.
    EXPECT_STREQ(FT_Get_Postscript_Name(face), "pkfont");
    EXPECT_GT(qvl_encode_character(ctx, f->font, 'A'), 0);

    // A PK file that does not load: the error reaches the caller, the record stays.
    bool thrown = false;
    testing::internal::CaptureStderr();
    // The flag is set only in the catch branch, so a call that returns normally leaves it false
    // and fails the check after it.
    qvl_try(ctx) { dvi_resmanager_get_tex_font(ctx, m, "badpk", 5); }
    qvl_catch(ctx) {
        thrown = true;
        EXPECT_NE(std::string(qvl_err_caught_message(ctx)).find("PK file bad.600pk"), std::string::npos);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(thrown);
    // The second lookup is made outside any qvl_try: it must return the record left by the failed
    // one, still marked as mapped but with no font, without raising the error again.
    dvi_tex_font* bad = dvi_resmanager_get_tex_font(ctx, m, "badpk", 5);
    EXPECT_EQ(bad->mapped, 1);
    EXPECT_EQ(bad->font, nullptr);

    testing::internal::CaptureStderr();
    // The numbers 12 and 8 are the lengths of the file names, and the last argument is the face
    // index. The same file and index give the same slot, while a file that can't be found still
    // gets a slot of its own, whose font is null.
    dvi_xdv_font_slot* s0 = dvi_resmanager_get_xdv_font(ctx, m, "pkfont.600pk", 12, 0);
    dvi_xdv_font_slot* again = dvi_resmanager_get_xdv_font(ctx, m, "pkfont.600pk", 12, 0);
    dvi_xdv_font_slot* missing = dvi_resmanager_get_xdv_font(ctx, m, "none.otf", 8, 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s0, again);
    ASSERT_NE(missing, nullptr);
    EXPECT_NE(missing, s0);
    EXPECT_EQ(dvi_xdv_font_slot_font(missing), nullptr);
    EXPECT_STREQ(dvi_xdv_font_slot_file(nullptr), "(none)");
    dvi_resmanager_free(ctx, m);
}

}  // namespace
