// Forms and resources defined on one page and used on a later one: a page drawn
// alone, in any order, after any rollback, shows what the stream defines for it
// now, and its dependency digest moves exactly when such a definition changes.
#include "incdvi_defs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "display_list.h"
#include "dvi_context.h"
#include "incdvi.h"
#include "qvtest/dvibuild.h"
#include "texfont_support.h"

namespace {

using dvibuild::Builder;

// A device that writes each fill and shading as one line.
struct Fills {
    qvl_device dev{};
    std::vector<std::string> calls;
    static Fills* self(qvl_device* d) { return reinterpret_cast<Fills*>(d); }
    Fills() {
        dev.fill_path = [](qvl_ctx*, qvl_device* d, const qvl_path*, int, qvl_matrix, const float* c, float a) {
            char line[96];
            std::snprintf(line, sizeof line, "fill %g %g %g a %g", double(c[0]), double(c[1]), double(c[2]),
                          double(a));
            self(d)->calls.push_back(line);
        };
        dev.fill_shade = [](qvl_ctx*, qvl_device* d, const qvl_shade*, qvl_matrix, float) {
            self(d)->calls.push_back("shade");
        };
        dev.fill_image = [](qvl_ctx*, qvl_device* d, qvl_image* im, qvl_matrix, float) {
            self(d)->calls.push_back("image " + std::to_string(im->w) + "x" + std::to_string(im->h));
        };
        dev.clip_path = [](qvl_ctx*, qvl_device*, const qvl_path*, int, qvl_matrix, qvl_rect) {};
        dev.pop_clip = [](qvl_ctx*, qvl_device*) {};
        // A soft mask: its content's fills, inside "mask" and "end-mask".
        dev.clip_mask = [](qvl_ctx* ctx, qvl_device* d, const qvl_softmask* mask, qvl_matrix m, qvl_rect) {
            self(d)->calls.push_back("mask");
            qvl_run_display_list(ctx, mask->content, d, m, qvl_infinite_rect);
            self(d)->calls.push_back("end-mask");
        };
    }
};

// Pages, each a list of specials.
std::vector<uint8_t> document(const std::vector<std::vector<std::string>>& pages) {
    Builder b(7, "defs");
    for (const auto& page : pages) {
        b.bop();
        for (const std::string& s : page) b.special(s);
        b.eop();
    }
    b.post();
    return b.b;
}

std::vector<std::string> form(const std::string& name, const std::string& colour) {
    return {"pdf:bxobj @" + name + " width 10pt height 10pt", "pdf:code " + colour + " rg 0 0 m 5 0 l 5 5 l h f",
            "pdf:exobj"};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string kShading =
    "pdf:put @resources << /Shading << /Sh << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 10 0] "
    "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> >> >>";

struct Doc {
    texfont::Ctx ctx;
    incdvi* index;
    qvl_buffer* buf;
    Doc() {
        dvi_hooks none{nullptr, nullptr, nullptr};
        index = incdvi_new(ctx, &none);
        buf = qvl_buffer_new(ctx, 16);
    }
    ~Doc() {
        incdvi_free(ctx, index);
        qvl_buffer_drop(ctx, buf);
    }
    void set(const std::vector<uint8_t>& bytes) {
        buf->len = 0;
        qvl_buffer_append_data(ctx, buf, bytes.data(), bytes.size());
        incdvi_update(ctx, index, buf);
    }
    // What a rollback does: the output cut back to the page's bop, then the new
    // bytes from there on.
    void rewrite_from_page(int page, const std::vector<uint8_t>& bytes) {
        int32_t bop = 0;
        ASSERT_TRUE(incdvi_page_range(index, page, &bop, nullptr));
        buf->len = size_t(bop);
        incdvi_update(ctx, index, buf);
        qvl_buffer_append_data(ctx, buf, bytes.data() + bop, bytes.size() - size_t(bop));
        incdvi_update(ctx, index, buf);
    }
    // The page drawn, and what the interpreter said meanwhile.
    std::vector<std::string> draw(int page, std::string* err = nullptr) {
        Fills fills;
        testing::internal::CaptureStderr();
        incdvi_render_page(ctx, index, buf, page, &fills.dev, 1.0f);
        const std::string said = testing::internal::GetCapturedStderr();
        if (err) *err = said;
        EXPECT_EQ(said.find("[xobj]"), std::string::npos) << said;
        return fills.calls;
    }
    uint64_t deps(int page) { return incdvi_page_dependencies(index, page); }
};

using Calls = std::vector<std::string>;

TEST(IncDviDefinitions, APageDrawnAloneShowsTheFormAnEarlierPageDefines) {
    Doc doc;
    doc.set(document({form("f", "1 0 0"), {"pdf:uxobj @f"}, {"pdf:code 0 0 m 1 0 l 1 1 l h f"}}));
    EXPECT_EQ(doc.draw(1), Calls{"fill 1 0 0 a 1"});
    // Only the page that uses a form from elsewhere depends on something.
    EXPECT_EQ(doc.deps(0), 0u);
    EXPECT_NE(doc.deps(1), 0u);
    EXPECT_EQ(doc.deps(2), 0u);
    // Drawing the defining page paints nothing for the definition itself.
    EXPECT_EQ(doc.draw(0), Calls{});
    // A page that comes to use the form after a rollback depends on it from then on.
    const uint64_t uses = doc.deps(1);
    doc.rewrite_from_page(1, document({form("f", "1 0 0"), {"pdf:code 0 g"}, {"pdf:code 0 g"}}));
    EXPECT_EQ(doc.deps(1), 0u);
    EXPECT_EQ(doc.deps(2), 0u);
    doc.rewrite_from_page(1, document({form("f", "1 0 0"), {"pdf:code 0 g"}, {"pdf:uxobj @f"}}));
    EXPECT_EQ(doc.deps(1), 0u);
    EXPECT_EQ(doc.deps(2), uses);
}

TEST(IncDviDefinitions, ARollbackThatChangesTheDefinitionIsShownAndMovesTheDigest) {
    Doc doc;
    doc.set(document({form("f", "1 0 0"), {"pdf:uxobj @f"}}));
    ASSERT_EQ(doc.draw(1), Calls{"fill 1 0 0 a 1"});
    const uint64_t red = doc.deps(1);

    // The definition changes, page 1's bytes do not: page 1 alone shows the new form.
    doc.rewrite_from_page(0, document({form("f", "0 0 1"), {"pdf:uxobj @f"}}));
    EXPECT_NE(doc.deps(1), red);
    EXPECT_EQ(doc.draw(1), Calls{"fill 0 0 1 a 1"});
    // Drawn again with nothing changed, and after the defining page was drawn.
    EXPECT_EQ(doc.draw(1), Calls{"fill 0 0 1 a 1"});
    doc.draw(0);
    EXPECT_EQ(doc.draw(1), Calls{"fill 0 0 1 a 1"});

    // Back to red: the digest is the one red had.
    doc.rewrite_from_page(0, document({form("f", "1 0 0"), {"pdf:uxobj @f"}}));
    EXPECT_EQ(doc.deps(1), red);
    EXPECT_EQ(doc.draw(1), Calls{"fill 1 0 0 a 1"});

    // A change on the defining page after the form leaves the digest alone.
    doc.rewrite_from_page(0, document({form("f", "1 0 0") + Calls{"pdf:code 0 g"}, {"pdf:uxobj @f"}}));
    EXPECT_EQ(doc.deps(1), red);
}

// A form starts from the colour in force where it begins: a change before it on
// its page is a change of the form.
TEST(IncDviDefinitions, AFormTakesTheStateBeforeItFromItsPage) {
    Doc doc;
    const auto pages = [](const std::string& colour) {
        return document({{"pdf:code " + colour + " rg", "pdf:bxobj @f width 10pt height 10pt",
                          "pdf:code 0 0 m 5 0 l 5 5 l h f", "pdf:exobj"},
                         {"pdf:uxobj @f"}});
    };
    doc.set(pages("0 1 0"));
    EXPECT_EQ(doc.draw(1), Calls{"fill 0 1 0 a 1"});
    const uint64_t green = doc.deps(1);
    doc.rewrite_from_page(0, pages("1 0 1"));
    EXPECT_NE(doc.deps(1), green);
    EXPECT_EQ(doc.draw(1), Calls{"fill 1 0 1 a 1"});
}

TEST(IncDviDefinitions, DefinitionsFollowTheirOwnUsesAcrossPages) {
    Doc doc;
    // @g on page 1 places @f of page 0; page 2 places @g; page 3 defines @f anew
    // and places it; page 4 places @g again, still made of the first @f.
    const auto pages = [](const std::string& first) {
        return document({form("f", first),
                         {"pdf:bxobj @g width 10pt height 10pt", "pdf:uxobj @f", "pdf:exobj"},
                         {"pdf:uxobj @g"},
                         form("f", "0 1 0") + Calls{"pdf:uxobj @f"},
                         {"pdf:uxobj @g", "pdf:uxobj @f"}});
    };
    doc.set(pages("1 0 0"));
    EXPECT_EQ(doc.draw(4), (Calls{"fill 1 0 0 a 1", "fill 0 1 0 a 1"}));
    EXPECT_EQ(doc.draw(2), Calls{"fill 1 0 0 a 1"});
    EXPECT_EQ(doc.draw(3), Calls{"fill 0 1 0 a 1"});
    EXPECT_EQ(doc.draw(4), (Calls{"fill 1 0 0 a 1", "fill 0 1 0 a 1"}));
    const uint64_t before2 = doc.deps(2), before3 = doc.deps(3);
    EXPECT_EQ(before3, 0u);  // page 3 makes its own @f

    doc.rewrite_from_page(0, pages("1 1 0"));
    EXPECT_NE(doc.deps(2), before2);
    EXPECT_EQ(doc.deps(3), 0u);
    EXPECT_EQ(doc.draw(4), (Calls{"fill 1 1 0 a 1", "fill 0 1 0 a 1"}));
    EXPECT_EQ(doc.draw(2), Calls{"fill 1 1 0 a 1"});
}

TEST(IncDviDefinitions, ResourcesFromEarlierPagesAreMadeToo) {
    Doc doc;
    // An ExtGState and a shading given on page 0, named by PDF code on page 1.
    doc.set(document({{"pdf:put @pgfextgs << /half << /ca 0.5 >> >>", kShading},
                      {"pdf:code /half gs 0 0 m 1 0 l 1 1 l h f", "pdf:code /Sh sh"}}));
    EXPECT_EQ(doc.draw(1), (Calls{"fill 0 0 0 a 0.5", "shade"}));
    const uint64_t half = doc.deps(1);
    EXPECT_NE(half, 0u);
    doc.rewrite_from_page(0, document({{"pdf:put @pgfextgs << /half << /ca 0.25 >> >>", kShading},
                                       {"pdf:code /half gs 0 0 m 1 0 l 1 1 l h f", "pdf:code /Sh sh"}}));
    EXPECT_NE(doc.deps(1), half);
    EXPECT_EQ(doc.draw(1), (Calls{"fill 0 0 0 a 0.25", "shade"}));
}

// A fading as pgf writes it: the mask's form on one page, the ExtGState naming
// it (by @name) on another, and the gs setting it on a third, drawn alone.
TEST(IncDviDefinitions, ASoftMaskTakesItsFormFromAnEarlierPage) {
    Doc doc;
    const std::string put = "pdf:put @pgfextgs << /fade << /SMask << /S /Luminosity /G @m >> >> >>";
    const std::string use = "pdf:code q /fade gs 0 0 m 1 0 l 1 1 l h f Q";
    doc.set(document({form("m", "1 1 1"), {put}, {use}}));
    std::string err;
    EXPECT_EQ(doc.draw(2, &err), (Calls{"mask", "fill 1 1 1 a 1", "end-mask", "fill 0 0 0 a 1"}));
    EXPECT_EQ(err.find("[smask]"), std::string::npos) << err;
    const uint64_t white = doc.deps(2);
    EXPECT_NE(white, 0u);
    // The mask's form changed on the first page: the third page's digest moves
    // and, drawn alone again, it shows the new mask.
    doc.rewrite_from_page(0, document({form("m", "0.5 0.5 0.5"), {put}, {use}}));
    EXPECT_NE(doc.deps(2), white);
    EXPECT_EQ(doc.draw(2), (Calls{"mask", "fill 0.5 0.5 0.5 a 1", "end-mask", "fill 0 0 0 a 1"}));
}

// A page drawn alone that fills with a mesh shading pattern and an indexed
// colour: the mesh object, the pattern object naming it, the resource name for
// the pattern and the colour space all come from the first page.
TEST(IncDviDefinitions, PatternsAndColourSpacesComeFromEarlierPages) {
    Doc doc;
    const std::vector<std::string> defining = {
        "pdf:put @resources << /Pattern << /Pat @P >> /ColorSpace << /Ix [/Indexed /DeviceRGB 1 <ff0000 00ff00>] >> >>",
        "pdf:object @S << /ShadingType 5 /VerticesPerRow 2 /BitsPerCoordinate 8 /BitsPerComponent 8 /ColorSpace "
        "/DeviceRGB /Decode [0 255 0 255 0 1 0 1 0 1] /Filter /ASCIIHexDecode >> stream\n0000000000 6400000000 "
        "0064ffffff 6464ffffff\nendstream",
        "pdf:object @P << /PatternType 2 /Shading @S >>"};
    doc.set(document({defining, {}, {"pdf:code /Pattern cs /Pat scn 0 0 1 1 re f /Ix cs 1 sc 0 0 1 1 re f"}}));
    std::string err;
    EXPECT_EQ(doc.draw(2, &err), (Calls{"image 512x512", "fill 0 1 0 a 1"}));
    EXPECT_EQ(err.find("[pattern]"), std::string::npos) << err;
    EXPECT_EQ(err.find("unhandled"), std::string::npos) << err;
    EXPECT_NE(doc.deps(2), 0u);
}

// A form's text font defined on an earlier page: the form's bytes stay the
// same when that definition changes, but pages using the form must show it.
TEST(IncDviDefinitions, AFormMovesWithTheDefinitionsOfTheFontsItsPageSelected) {
    auto stream = [](const std::string& used, const std::string& unused) {
        Builder b(7, "fonts");
        b.bop().fnt_def(5, used).fnt_def(6, unused).op(171 + 5).op(171 + 6).eop();
        b.bop().op(235).be(5, 1);  // fnt1 5
        for (const std::string& s : form("f", "1 0 0")) b.special(s);
        b.eop();
        b.bop().special("pdf:uxobj @f").eop();
        b.post();
        return b.b;
    };
    Doc doc;
    doc.set(stream("cmr10", "cmr10"));
    const uint64_t before = doc.deps(2);
    ASSERT_NE(before, 0u);
    // The font the form's page selects is defined anew on page 0: the form moves.
    doc.rewrite_from_page(0, stream("cmr12", "cmr10"));
    EXPECT_NE(doc.deps(2), before);
    // A font its page never selects changes nothing for it.
    const uint64_t after = doc.deps(2);
    doc.rewrite_from_page(0, stream("cmr12", "cmbx10"));
    EXPECT_EQ(doc.deps(2), after);
    // And the first definition again gives the first digest.
    doc.rewrite_from_page(0, stream("cmr10", "cmr10"));
    EXPECT_EQ(doc.deps(2), before);
}

// Malformed uses and definitions are the interpreter's to report; the index
// neither fails nor makes up dependencies for them.
TEST(IncDviDefinitions, BrokenFormsGiveNoDependencies) {
    Doc doc;
    const std::string long_name(300, 'n');
    doc.set(document({{"pdf:exobj", "pdf:bxobj @open width 10pt height 10pt", "pdf:code 1 0 0 rg"},
                      {"pdf:uxobj @open", "pdf:uxobj @" + long_name, "pdf:uxobj", "pdf:bxobj", "pdf:exobj",
                       "pdf:code /", "pdf:put", "pdf:put /x [", "pdf:stream @"}}));
    EXPECT_EQ(doc.deps(0), 0u);
    EXPECT_EQ(doc.deps(1), 0u);
    testing::internal::CaptureStderr();
    Fills fills;
    incdvi_render_page(doc.ctx, doc.index, doc.buf, 1, &fills.dev, 1.0f);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[xobj] form @open is not defined"), std::string::npos) << err;
    EXPECT_EQ(fills.calls, Calls{});
}

}  // namespace
