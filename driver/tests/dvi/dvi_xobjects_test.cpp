// Forms, transparency groups and shadings from specials: shading dictionaries
// as pgf and hand-written PDF give them (and the reasons the others are not
// drawn), the sh operator, and pdf:bxobj / exobj / uxobj placing recorded
// drawing where it is used, inside its box, composed as a group when it is one
// or when an alpha applies to it.
#include "dvi_xobjects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "display_list.h"
#include "dvi/special_frame.h"
#include "dvi_context.h"
#include "dvi_pdfcode.h"
#include "dvi_specials.h"
#include "pictures.h"
#include "shade.h"
#include "texfont_support.h"

namespace {

using namespace dvitest;

// A device that writes every call as one line.
struct Log {
    // This must stay the first member, and Log must stay free of virtual functions. The driver is
    // handed the address of dev, and self() casts that same address back to the Log around it, so
    // any other offset would send the calls into the wrong memory.
    qvl_device dev{};
    std::vector<std::string> calls;
    static Log* self(qvl_device* d) { return reinterpret_cast<Log*>(d); }
    // The handlers are plain function pointers, so their lambdas cannot capture this and go
    // through self(d) to reach the vector. Entries not assigned here stay null from the braces on
    // dev. Some arguments are left out of the text, such as the int after the path and the clip's
    // rectangle, so a test comparing lines says nothing about them.
    Log() {
        dev.fill_path = [](qvl_ctx*, qvl_device* d, const qvl_path* p, int, qvl_matrix m, const float* c, float a) {
            self(d)->calls.push_back("fill " + path_text(p) + " " + matrix_text(m) + " rgb " + fmt(c[0]) + " " +
                                     fmt(c[1]) + " " + fmt(c[2]) + " a " + fmt(a));
        };
        dev.clip_path = [](qvl_ctx*, qvl_device* d, const qvl_path* p, int, qvl_matrix m, qvl_rect) {
            self(d)->calls.push_back("clip " + path_text(p) + " " + matrix_text(m));
        };
        dev.pop_clip = [](qvl_ctx*, qvl_device* d) { self(d)->calls.push_back("pop"); };
        dev.begin_group = [](qvl_ctx*, qvl_device* d, qvl_rect area, qvl_matrix m) {
            self(d)->calls.push_back("group " + rect_text(area) + " " + matrix_text(m));
        };
        dev.end_group = [](qvl_ctx*, qvl_device* d, float a) { self(d)->calls.push_back("end-group " + fmt(a)); };
        dev.fill_shade = [](qvl_ctx*, qvl_device* d, const qvl_shade* sh, qvl_matrix m, float a) {
            self(d)->calls.push_back("shade " + std::to_string(sh->type) + " " + matrix_text(m) + " a " + fmt(a));
        };
        dev.fill_image = [](qvl_ctx*, qvl_device* d, qvl_image* im, qvl_matrix m, float a) {
            self(d)->calls.push_back("image " + std::to_string(im->w) + "x" + std::to_string(im->h) + " " +
                                     matrix_text(m) + " a " + fmt(a));
        };
        // A mask's line holds its backdrop and its content's calls, mapped by m.
        dev.clip_mask = [](qvl_ctx* ctx, qvl_device* d, const qvl_softmask* mask, qvl_matrix m, qvl_rect) {
            // The mask's content is a display list of its own, so it is replayed into a second Log
            // under m. Its lines are then joined into one string, which keeps the whole mask a
            // single entry in calls and keeps its inner pops apart from the pop that ends the
            // mask.
            Log content;
            qvl_run_display_list(ctx, mask->content, &content.dev, m, qvl_infinite_rect);
            // An alpha mask prints no backdrop, while a luminosity mask prints the single number
            // its backdrop colour was reduced to.
            std::string line = (mask->alpha ? std::string("mask alpha") : "mask bc " + fmt(mask->backdrop)) +
                               " area " + rect_text(mask->area) + " {";
            for (const std::string& call : content.calls) line += " " + call + ";";
            self(d)->calls.push_back(line + " }");
        };
    }
};

using Frame = SpecialFrame<Log>;

std::string colour_at(const qvl_shade* sh, float t) {
    // The colour goes through fmt before it is compared, so the tables can hold short decimal text
    // and small float errors below the printed precision do not matter.
    float rgb[3];
    qvl_shade_colour_at(sh, t, rgb);
    return fmt(rgb[0]) + " " + fmt(rgb[1]) + " " + fmt(rgb[2]);
}

// ---- shading dictionaries -------------------------------------------------------

TEST(Shadings, DictionariesBecomeShadesOrAReason) {
    // Red at 0 to blue at 1 with exponent 1, so the middle is 0.5 0 0.5. Cases that are about
    // something other than the function share it.
    const std::string linear_rb = "<< /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >>";
    // Refused cases stop after reason, and the members left out are zero; the loop leaves before
    // it reads them. The positions in at are fractions of the shading's domain: in the pgf case
    // 0.375 is about 37.5 of 100, halfway through the second piece (25 to 50), which runs from 0 0
    // 1 to 0.5 0 0.5 and so gives 0.25 0 0.75.
    struct Case {
        const char* what;
        std::string dict;
        const char* reason;  // "" when drawn
        int type, stops;
        float at[3];
        const char* colours[3];
        int extend_start, extend_end;
    } cases[] = {
        {"axial, one straight function, extended at the start",
         "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 100 0] /Function " + linear_rb +
             " /Extend [true false] >>",
         "", 2, 2, {0, 0.5f, 1}, {"1 0 0", "0.5 0 0.5", "0 0 1"}, 1, 0},
        // What pgf writes for a horizontal shading: a stitching function over
        // the shading's length, with bounds in the same units.
        {"pgf's stitched axial shading",
         "<< /ShadingType 2 /ColorSpace /DeviceRGB /Domain [0.0 100.00128] /Coords [0 0.0 0 100.00128] "
         "/Function << /FunctionType 3 /Domain [0.0 100.00128] /Functions [ << /FunctionType 2 /Domain [0.0 "
         "100.00128] /C0 [0 0 1] /C1 [0 0 1] /N 1 >>  << /FunctionType 2 /Domain [0.0 100.00128] /C0 [0 0 1] /C1 "
         "[0.5 0 0.5] /N 1 >>  << /FunctionType 2 /Domain [0.0 100.00128] /C0 [0.5 0 0.5] /C1 [1 0 0] /N 1 >>  << "
         "/FunctionType 2 /Domain [0.0 100.00128] /C0 [1 0 0] /C1 [1 0 0] /N 1 >>  ] /Bounds [ 25.00032 50.00064 "
         "75.00096] /Encode [0 1  0 1 0 1 0 1] >> /Extend [false false] >>",
         "", 2, 8, {0.1f, 0.375f, 0.625f}, {"0 0 1", "0.25 0 0.75", "0.75 0 0.25"}, 0, 0},
        {"exponent 2 in gray, sampled",
         "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 1 0] /Function << /FunctionType 2 /Domain [0 1] "
         "/C0 [0] /C1 [1] /N 2 >> >>",
         "", 2, 25, {0, 0.5f, 1}, {"0 0 0", "0.25 0.25 0.25", "1 1 1"}, 0, 0},
        {"a reversed Encode runs its piece backwards",
         "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 1 0] /Function << /FunctionType 3 /Domain [0 1] "
         "/Functions [" + linear_rb + "] /Encode [1 0] >> >>",
         "", 2, 2, {0, 0.25f, 1}, {"0 0 1", "0.25 0 0.75", "1 0 0"}, 0, 0},
        {"CMYK",
         "<< /ShadingType 2 /ColorSpace /DeviceCMYK /Coords [0 0 1 0] /Function << /FunctionType 2 /Domain [0 1] "
         "/C0 [0 0 0 1] /C1 [0 1 1 0] /N 1 >> >>",
         "", 2, 25, {0, 0.5f, 1}, {"0 0 0", "0.5 0.25 0.25", "1 0 0"}, 0, 0},
        {"one function per component",
         "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 1 0] /Function [ << /FunctionType 2 /Domain [0 1] "
         "/C0 [0] /C1 [1] /N 1 >> << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [0] /N 1 >> << /FunctionType 2 "
         "/Domain [0 1] /C0 [1] /C1 [0] /N 1 >> ] >>",
         "", 2, 2, {0, 0.5f, 1}, {"0 0 1", "0.5 0 0.5", "1 0 0"}, 0, 0},
        {"radial with a jump where two constant pieces meet",
         "<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [40 60 0 50 50 50] /Function << /FunctionType 3 /Domain "
         "[0 1] /Functions [ << /FunctionType 2 /Domain [0 1] /C0 [1 1 0] /C1 [1 1 0] /N 1 >> << /FunctionType 2 "
         "/Domain [0 1] /C0 [0 0 0] /C1 [0 0 0] /N 1 >> ] /Bounds [0.5] /Encode [0 1 0 1] >> /Extend [true true] >>",
         "", 3, 4, {0.25f, 0.49f, 0.51f}, {"1 1 0", "1 1 0", "0 0 0"}, 1, 1},
        {"mesh shadings", "<< /ShadingType 4 /ColorSpace /DeviceRGB >>", "shading type 4"},
        {"pattern colour space",
         "<< /ShadingType 2 /ColorSpace /Pattern /Coords [0 0 1 0] /Function " + linear_rb + " >>",
         "colour space not known (device, ICC-based or named)"},
        {"sampled functions",
         "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 1 0] /Function << /FunctionType 0 /Domain [0 1] >> >>",
         "function type 0"},
        {"three coordinates for an axial shading",
         "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 1] /Function " + linear_rb + " >>", "bad Coords"},
        {"reversed domain",
         "<< /ShadingType 2 /ColorSpace /DeviceRGB /Domain [1 0] /Coords [0 0 1 0] /Function " + linear_rb + " >>",
         "empty or reversed Domain"},
        {"gray function in an RGB space",
         "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 1 0] /Function << /FunctionType 2 /Domain [0 1] "
         "/C0 [0] /C1 [1] /N 1 >> >>",
         "function outputs 1"},
        {"negative radius",
         "<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [0 0 -1 0 0 5] /Function " + linear_rb + " >>",
         "degenerate geometry"},
        {"Extend of one value",
         "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 1 0] /Function " + linear_rb + " /Extend [true] >>",
         "bad Extend"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A new frame for each case, since all of them define the same name and the error text is
        // compared whole.
        Frame f;
        // The put counts as handled even when the shading in it cannot be drawn; the refusal shows
        // in the error text and in the null lookup.
        EXPECT_EQ(f.special("pdf:put @resources << /Shading << /Sh " + k.dict + " >> >>"), 1);
        const qvl_shade* sh = dvi_shading_lookup(f.c, "Sh");
        if (*k.reason) {
            EXPECT_EQ(sh, nullptr);
            // Comparing the whole text also checks that the reason is printed once, with nothing
            // before or after it.
            EXPECT_EQ(f.err, std::string("[shading] /Sh not drawn: ") + k.reason + "\n");
            continue;
        }
        ASSERT_NE(sh, nullptr) << f.err;
        EXPECT_EQ(f.err, "");
        EXPECT_EQ(sh->type, k.type);
        // The count tells how the function was turned into stops. A straight piece needs its two
        // ends, so pgf's four pieces give 8 and the two constant pieces of the radial case give 4,
        // which keeps the jump at 0.5 sharp. Exponent 2 is not straight and takes 25 samples. CMYK
        // takes 25 as well, because mixing inks is not linear in RGB: halfway, 0 0.5 0.5 0.5
        // becomes 0.5 0.25 0.25.
        EXPECT_EQ(sh->stop_count, k.stops);
        // A dictionary without /Extend is expected to give 0 for both ends.
        EXPECT_EQ(sh->extend_start, k.extend_start);
        EXPECT_EQ(sh->extend_end, k.extend_end);
        for (int i = 0; i < 3; i++) EXPECT_EQ(colour_at(sh, k.at[i]), k.colours[i]) << "at " << k.at[i];
    }
}

// The four texts are an unclosed dictionary, a put of another resource kind, an array where a
// dictionary belongs, and a category with no dictionary. Each is still reported as handled, prints
// nothing and adds no entry.
TEST(Shadings, PutsWithoutShadingsOrThatDoNotParseDefineNothing) {
    for (const char* text : {"pdf:put @resources << /Shading << /Sh << /ShadingType 2",
                             "pdf:put @resources << /ExtGState << /GS1 << /ca 0.5 >> >> >>",
                             "pdf:put @resources << /Shading [1 2] >>", "pdf:put @resources /Shading"}) {
        SCOPED_TRACE(text);
        Frame f;
        EXPECT_EQ(f.special(text), 1);
        EXPECT_EQ(f.c->shading_count, 0);
        EXPECT_EQ(f.err, "");
    }
    // A name defined again takes the later dictionary.
    Frame f;
    // Both rounds define /Sh, first as axial and then as radial with its six coordinates. The
    // count must stay at 1, so the second definition replaces the first one's entry and does not
    // add another behind it.
    for (const char* kind : {"2 /Coords [0 0 1 0]", "3 /Coords [0 0 1 0 0 2]"})
        f.special(std::string("pdf:put @resources << /Shading << /Sh << /ShadingType ") + kind +
                  " /ColorSpace /DeviceGray /Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] >> >> >> >>");
    EXPECT_EQ(f.c->shading_count, 1);
    EXPECT_EQ(dvi_shading_lookup(f.c, "Sh")->type, 3) << f.err;
}

TEST(Shadings, ShPaintsTheNamedShadingAtTheCurrentPointWithTheFillAlpha) {
    Frame f;
    f.special("pdf:put @resources << /Shading << /Sh << /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 10 0] "
              "/Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >> >> >>");
    // The expected matrices are the current point plus the page's offset of 72 in both directions,
    // with y flipped: 10 and 20 become 82 and 92.
    f.at(10, 20);
    EXPECT_EQ(f.special("pdf:code /Sh sh"), 1);
    // The alpha set by gs reaches fill_shade as its last argument, so the same shading is painted
    // again at 0.5 with no group around it.
    EXPECT_EQ(f.special("pdf:code /pgf@ca0.5 gs /Sh sh"), 1);
    EXPECT_EQ(f.calls(), "shade 2 [1 0 0 -1 82 92] a 1\nshade 2 [1 0 0 -1 82 92] a 0.5\n");
    EXPECT_EQ(f.err, "");
    // An undefined name does not make the special fail. The operator is reported as unhandled
    // together with the code it came from, and nothing is painted.
    EXPECT_EQ(f.special("pdf:code /Other sh"), 1);
    EXPECT_NE(f.err.find("pdf unhandled op PDF_sh in:\n/Other sh"), std::string::npos) << f.err;
}

// ---- forms ---------------------------------------------------------------------------

TEST(Forms, DrawnWhereUsedInsideTheirBoxNotWhereDefined) {
    Frame f;
    // The form is recorded at the origin and used at two other points. The expected matrices hold
    // just the place of use, so the recording must not keep the point where it was defined.
    f.at(0, 0);
    ASSERT_EQ(f.special("pdf:bxobj @f bbox 0 0 10 20"), 1);
    f.special("pdf:code 1 0 0 rg 0 0 10 10 re f");
    ASSERT_EQ(f.special("pdf:exobj"), 1);
    EXPECT_EQ(f.calls(), "") << "a form draws nothing where it is defined";
    f.at(100, 50);
    EXPECT_EQ(f.special("pdf:uxobj @f"), 1);
    // The scale applies to the box and the content alike but not to the point of use: 200 and 50
    // still give 272 and 122, while the matrix starts with 2 and -2. The box is logged in the
    // form's own units, so its path text is the same in both uses.
    f.at(200, 50);
    EXPECT_EQ(f.special("pdf:uxobj @f scale 2"), 1);
    EXPECT_EQ(f.calls(),
              "clip R 0 0 10 20 [1 0 0 -1 172 122]\n"
              "fill R 0 0 10 10 [1 0 0 -1 172 122] rgb 1 0 0 a 1\n"
              "pop\n"
              "clip R 0 0 10 20 [2 0 0 -2 272 122]\n"
              "fill R 0 0 10 10 [2 0 0 -2 272 122] rgb 1 0 0 a 1\n"
              "pop\n");
    EXPECT_EQ(f.err, "");
}

TEST(Forms, GroupsAndAlphaComposeTheFormOnItsOwn) {
    Frame f;
    // A size in TeX points is turned into PDF points, 72.27 to 72 per inch: 10 * 72 / 72.27 =
    // 9.96264, the numbers in the box below.
    f.special("pdf:bxobj @plain width 10pt height 10pt");
    f.special("pdf:code 0 0 5 5 re f");
    f.special("pdf:exobj");
    f.special("pdf:bxobj @group bbox -1 -2 3 4");
    f.special("pdf:code 0 0 5 5 re f");
    // The dictionary given when the form is closed is what makes it a group. The same drawing code
    // without it is composed as a group just when an alpha applies.
    f.special("pdf:exobj <</Group << /S /Transparency /I true /K false >> >>");
    const std::string box = "R 0 0 9.96264 9.96264";
    struct Case {
        const char* code;  // PDF code before the form is used
        const char* form;
        std::string calls;
    } cases[] = {
        {"", "plain", "clip " + box + " [1 0 0 -1 72 72]\nfill R 0 0 5 5 [1 0 0 -1 72 72] rgb 0 0 0 a 1\npop\n"},
        {"/pgf@ca0.5 gs", "plain",
         "clip " + box + " [1 0 0 -1 72 72]\ngroup 0 0 9.96264 9.96264 [1 0 0 -1 72 72]\n"
         "fill R 0 0 5 5 [1 0 0 -1 72 72] rgb 0 0 0 a 1\nend-group 0.5\npop\n"},
        {"", "group",
         "clip R -1 -2 3 4 [1 0 0 -1 72 72]\ngroup -1 -2 3 4 [1 0 0 -1 72 72]\n"
         "fill R 0 0 5 5 [1 0 0 -1 72 72] rgb 0 0 0 a 1\nend-group 1\npop\n"},
        {"/pgf@ca0.3 gs", "group",
         "clip R -1 -2 3 4 [1 0 0 -1 72 72]\ngroup -1 -2 3 4 [1 0 0 -1 72 72]\n"
         "fill R 0 0 5 5 [1 0 0 -1 72 72] rgb 0 0 0 a 1\nend-group 0.3\npop\n"},
    };
    // The alpha must show up in end-group and not in the fill, which stays at a 1. Applied to each
    // fill instead, it would let overlapping parts of a form show through one another. A group
    // form gets its group even at alpha 1, and the clip to the box always encloses the group.
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.code) + " " + k.form);
        f.log.calls.clear();
        // The q and the Q are in separate specials around the use, so the graphics state has to
        // survive from one special to the next. The Q also takes the alpha back before the next
        // case, which runs in the same frame.
        f.special("pdf:code q " + std::string(k.code));
        EXPECT_EQ(f.special(std::string("pdf:uxobj @") + k.form), 1);
        f.special("pdf:code Q");
        EXPECT_EQ(f.calls(), k.calls);
    }
}

TEST(Forms, TheirStateStaysInsideAndTheirClipsEndWithThem) {
    Frame f;
    // Blue and alpha 0.4 are set outside the form so that the checks after exobj can tell the
    // restored state from the red and the scale set inside it.
    f.special("pdf:code 0 0 1 rg /pgf@ca0.4 gs");
    const int saved = f.s()->gstack_count;
    f.special("pdf:bxobj @f");
    EXPECT_FLOAT_EQ(f.s()->g.fill_alpha, 1) << "a form is recorded opaque";
    // This code is unbalanced on purpose: two q without a Q, a doubled matrix and a clip that is
    // never closed. Closing the form has to undo the lot, or the stack depth, the colour and the
    // scale would leak into the page.
    f.special("pdf:code q q 1 0 0 rg 2 0 0 2 0 0 cm 0 0 5 5 re W n 0 0 9 9 re f");
    f.special("pdf:exobj");
    // The two open q are dropped here: the depth is back to what it was before bxobj, and the
    // current state is the outer one again, with blue, alpha 0.4 and no scale.
    EXPECT_EQ(f.s()->gstack_count, saved);
    EXPECT_FLOAT_EQ(f.s()->g.fill[2], 1);
    EXPECT_FLOAT_EQ(f.s()->g.fill_alpha, 0.4f);
    EXPECT_FLOAT_EQ(f.s()->g.matrix.a, 1);
    // An identity matrix changes nothing, so the factor 2 in the expected calls comes from the
    // form's own cm. The alpha of 0.4 makes the form a group, and with no box to bound it the
    // group's area is infinite. The open clip is popped before end-group, which keeps the calls
    // nested.
    f.special("pdf:code 1 0 0 1 0 0 cm");
    EXPECT_EQ(f.special("pdf:uxobj @f"), 1);
    // No box: no clip of its own; the clip its code left open is popped with it.
    EXPECT_EQ(f.calls(),
              "group inf [1 0 0 -1 72 72]\n"
              "clip R 0 0 5 5 [2 0 0 -2 72 72]\n"
              "fill R 0 0 9 9 [2 0 0 -2 72 72] rgb 1 0 0 a 1\n"
              "pop\n"
              "end-group 0.4\n");
}

TEST(Forms, MalformedOrMisplacedSpecials) {
    Frame f;
    // A result of 0 means the special was not carried out. Most of these fail without a message;
    // the use of an undefined form names it. A width without a height is refused too, since it
    // does not describe a box.
    struct Case {
        const char* special;
        int result;
        const char* err;
    } cases[] = {
        {"pdf:exobj", 0, ""},
        {"pdf:bxobj", 0, ""},
        {"pdf:bxobj f", 0, ""},
        {"pdf:bxobj @", 0, ""},
        {"pdf:bxobj @f width 1bp", 0, ""},
        {"pdf:uxobj @nope", 0, "[xobj] form @nope is not defined\n"},
        {"pdf:uxobj", 0, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.special);
        // The frame is shared by the cases, so the text is cleared to compare each message alone.
        f.err.clear();
        EXPECT_EQ(f.special(k.special), k.result);
        EXPECT_EQ(f.err, k.err);
    }
    // None of the refused bxobj specials may have started a recording. If one had, the nesting
    // below would reach its limit too early.
    EXPECT_EQ(f.c->build_depth, 0);
    // Recordings nest up to DVI_FORM_DEPTH. The message checked below spells the limit as 8, so a
    // change of the constant needs a change there as well.
    for (int i = 0; i < DVI_FORM_DEPTH; i++) EXPECT_EQ(f.special("pdf:bxobj @n" + std::to_string(i)), 1);
    f.err.clear();
    // The refused form must not count as opened: exactly DVI_FORM_DEPTH exobj specials then close
    // the rest, and the form count shows that each of those was kept and that @deep was not.
    EXPECT_EQ(f.special("pdf:bxobj @deep"), 0);
    EXPECT_NE(f.err.find("[xobj] forms nested deeper than 8"), std::string::npos);
    for (int i = 0; i < DVI_FORM_DEPTH; i++) EXPECT_EQ(f.special("pdf:exobj"), 1);
    EXPECT_EQ(f.c->form_count, DVI_FORM_DEPTH);
    // While a form is recorded the drawing goes elsewhere, so after the last exobj the context has
    // to point at the page's device again.
    EXPECT_EQ(f.c->device, &f.log.dev);
}

TEST(Forms, OutliveTheirPageButNotAnUnfinishedRecording) {
    Frame f;
    f.special("pdf:bxobj @kept");
    f.special("pdf:code 0 0 1 1 re f");
    f.special("pdf:exobj");
    f.special("pdf:bxobj @unfinished");
    f.special("pdf:code 0 0 1 1 re f");
    // The frame ends with @unfinished still open. What is written to stderr meanwhile is captured
    // to keep the test's output quiet, and it is thrown away unchecked.
    testing::internal::CaptureStderr();
    dvi_context_end_frame(f.ctx, f.c);
    dvi_context_begin_frame(f.ctx, f.c, &f.log.dev);
    testing::internal::GetCapturedStderr();
    // The open recording must not stay in place as the target of the new frame, or the drawing
    // below would go into it and not into the log.
    EXPECT_EQ(f.c->device, &f.log.dev);
    EXPECT_EQ(f.special("pdf:uxobj @kept"), 1);
    // A form gets its name for use when exobj closes it, so the one cut off by the end of the
    // frame is unknown, while @kept is still there and draws its single fill.
    EXPECT_EQ(f.special("pdf:uxobj @unfinished"), 0);
    EXPECT_EQ(f.calls(), "fill R 0 0 1 1 [1 0 0 -1 72 72] rgb 0 0 0 a 1\n");
}

// ---- soft masks -------------------------------------------------------------------

// pgf's fadings: a luminosity group form named by an ExtGState's /SMask, set by gs.
TEST(SoftMasks, GsSetsTheFormAsAMaskUntilTheStateIsRestored) {
    Frame f;
    f.at(0, 0);
    // The box becomes the mask's area once it is placed. At 82, 92 with y flipped, 0 0 10 10
    // covers x from 82 to 92 and y from 92 - 10 = 82 up to 92.
    f.special("pdf:bxobj @m bbox 0 0 10 10");
    f.special("pdf:code 1 g 0 0 5 10 re f");
    f.special("pdf:exobj <</Group <</S/Transparency /CS/DeviceGray>> >>");
    EXPECT_EQ(f.special("pdf:put @pgfextgs << /SM << /SMask << /S /Luminosity /G @m /BC [0.5] >> >> /Half << /ca 0.5 "
                        "/SMask << /S /Luminosity /G @m>> >> >>"),
              1);
    f.at(10, 20);
    // The mask is opened by gs and closed by Q, with one pop as for a clip. The second fill comes
    // after that pop and is not masked. Inside the mask the form is drawn like any other, clipped
    // to its box and grouped, at the point where gs ran.
    EXPECT_EQ(f.special("pdf:code q /SM gs 0 0 20 20 re f Q 0 0 1 1 re f"), 1);
    EXPECT_EQ(f.calls(),
              "mask bc 0.5 area 82 82 92 92 { clip R 0 0 10 10 [1 0 0 -1 82 92]; group 0 0 10 10 [1 0 0 -1 82 92]; "
              "fill R 0 0 5 10 [1 0 0 -1 82 92] rgb 1 1 1 a 1; end-group 1; pop; }\n"
              "fill R 0 0 20 20 [1 0 0 -1 82 92] rgb 0 0 0 a 1\n"
              "pop\n"
              "fill R 0 0 1 1 [1 0 0 -1 82 92] rgb 0 0 0 a 1\n");
    // The alpha goes to the fill drawn through the mask; the mask's own content is still recorded
    // at alpha 1.
    f.log.calls.clear();
    // An ExtGState with an alpha and a mask sets both; the backdrop defaults to black.
    EXPECT_EQ(f.special("pdf:code q /Half gs 0 0 2 2 re f Q"), 1);
    EXPECT_EQ(f.calls(),
              "mask bc 0 area 82 82 92 92 { clip R 0 0 10 10 [1 0 0 -1 82 92]; group 0 0 10 10 [1 0 0 -1 82 92]; "
              "fill R 0 0 5 10 [1 0 0 -1 82 92] rgb 1 1 1 a 1; end-group 1; pop; }\n"
              "fill R 0 0 2 2 [1 0 0 -1 82 92] rgb 0 0 0 a 0.5\n"
              "pop\n");
    EXPECT_EQ(f.err, "");
}

// /BC is reduced to one brightness by its number of components: red, 1 0 0, gives 0.3, and four
// zeros are CMYK without ink, which is white and gives 1. A mask without /S is taken as a
// luminosity mask. When the mask cannot be built, gs reports why and the fill is drawn unmasked.
TEST(SoftMasks, BackdropsAndMasksThatAreNotDrawn) {
    struct Case {
        const char* put;
        const char* err;     // what the put or the gs prints
        const char* mask;  // the start of the mask's line, or null when none is drawn
    } cases[] = {
        {"/X << /SMask << /S /Luminosity /G @m /BC [1 0 0] >> >>", "", "mask bc 0.3 "},
        {"/X << /SMask << /G @m /BC [0 0 0 0] >> >>", "", "mask bc 1 "},
        {"/X << /SMask /None >>", "", nullptr},
        {"/X << /SMask << /S /Alpha /G @m /BC [1] >> >>", "", "mask alpha "},
        {"/X << /SMask << /S /Luminosity >> >>", "[smask] /X: the mask names no form (/G @name)\n", nullptr},
        {"/X << /SMask << /S /Luminosity /G @nope >> >>", "[smask] form @nope is not defined\n", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.put);
        Frame f;
        f.special("pdf:bxobj @m bbox 0 0 10 10");
        // An empty form is enough here, because just the start of the mask's line and the pop are
        // compared.
        f.special("pdf:exobj");
        f.special(std::string("pdf:put @pgfextgs << ") + k.put + " >>");
        EXPECT_EQ(f.special("pdf:code q /X gs 0 0 1 1 re f Q"), 1);
        EXPECT_EQ(f.err, k.err);
        const std::string calls = f.calls();
        if (k.mask) {
            // A search that may match at position 0 alone, in other words a test that the text
            // starts with k.mask.
            EXPECT_EQ(calls.rfind(k.mask, 0), 0u) << calls;
            // The newline in front matters: pops inside the mask's content are written as "pop;"
            // on the mask's own line, so this finds the pop that closes the mask itself.
            EXPECT_NE(calls.find("\npop\n"), std::string::npos) << calls;
        } else {
            EXPECT_EQ(calls, "fill R 0 0 1 1 [1 0 0 -1 72 72] rgb 0 0 0 a 1\n");
        }
    }
}

// Set inside a form, a mask is recorded with it and placed with it (the area is
// kept in the form's recording space; the content is mapped where the form goes).
TEST(SoftMasks, AMaskSetInsideAFormMovesWithTheForm) {
    Frame f;
    // This form is not a group, so its content shows a clip and a fill but no group line.
    f.special("pdf:bxobj @m bbox 0 0 4 4");
    f.special("pdf:code 1 g 0 0 4 4 re f");
    f.special("pdf:exobj");
    f.special("pdf:put @pgfextgs << /SM << /SMask << /S /Luminosity /G @m >> >> >>");
    f.special("pdf:bxobj @f");
    f.special("pdf:code q /SM gs 0 0 8 8 re f Q");
    f.special("pdf:exobj");
    // The form is used 100 to the right of where it was recorded. The content and the fill move to
    // 172, while the area keeps the recorded 72 68 76 72, that is the box of 4 by 4 going up from
    // 72, 72. @f has no box and no alpha, so neither a clip nor a group surrounds it.
    f.at(100, 0);
    EXPECT_EQ(f.special("pdf:uxobj @f"), 1);
    EXPECT_EQ(f.calls(),
              "mask bc 0 area 72 68 76 72 { clip R 0 0 4 4 [1 0 0 -1 172 72]; "
              "fill R 0 0 4 4 [1 0 0 -1 172 72] rgb 1 1 1 a 1; pop; }\n"
              "fill R 0 0 8 8 [1 0 0 -1 172 72] rgb 0 0 0 a 1\n"
              "pop\n");
}

// ---- function-based shadings ------------------------------------------------------

// The function pgf would write for a horizontal ramp from black to red over x
// in [0, 10], and the shading placing it with a /Matrix.
TEST(FunctionShadings, SampledOverTheirDomainAndPaintedThere) {
    // The program gets x and y with y on top. It drops y, divides x by 10 and pushes two zeros, so
    // red is x / 10 and green and blue are 0.
    Frame f;
    EXPECT_EQ(f.special("pdf:stream @fn ({ pop 10 div 0 0 }) << /FunctionType 4 /Domain [0 10 0 5] "
                        "/Range [0 1 0 1 0 1] >>"),
              1);
    f.special("pdf:put @resources << /Shading << /Sh << /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 10 0 5] "
              "/Matrix [1 0 0 1 20 30] /Function @fn >> >> >>");
    ASSERT_EQ(f.err, "");
    const dvi_shading* sh = dvi_shading_entry(f.c, "Sh");
    ASSERT_NE(sh, nullptr);
    // A function-based shading is kept as a sampled image and has no qvl_shade, so it has to be
    // read through dvi_shading_entry and its image.
    ASSERT_NE(sh->image, nullptr);
    EXPECT_EQ(sh->shade, nullptr);
    qvl_pixmap* px = qvl_get_pixmap_from_image(f.ctx, sh->image);
    ASSERT_NE(px, nullptr);
    // A sample's index is the column times n plus the component, here in the first row. The
    // tolerances leave room for rounding and for samples that do not lie exactly on the domain's
    // edges.
    EXPECT_NEAR(px->samples[0], 0, 1);                              // left column: black
    EXPECT_NEAR(px->samples[(px->w - 1) * px->n], 255, 1);          // right column: red
    EXPECT_NEAR(px->samples[(px->w / 2) * px->n], 128, 2);          // the middle
    EXPECT_EQ(px->samples[(px->w - 1) * px->n + 1], 0);
    // The pixmap was obtained by this test and is released by it; the image stays with the shading
    // entry, which still needs it for the sh below.
    qvl_drop_pixmap(f.ctx, px);
    // The image matrix is the domain's size, 10 by 5, placed by /Matrix and then by the page: 72 +
    // 20 = 92 across and 72 - 30 = 42 down, with y flipped.
    EXPECT_EQ(f.special("pdf:code /pgf@ca0.5 gs /Sh sh"), 1);
    // The unit square onto the domain, moved by the matrix, then to the page.
    EXPECT_EQ(f.calls(), "image 256x256 [10 0 0 -5 92 42] a 0.5\n");
}

// Drawing the defining page again finds the image sampled before; a function
// given anew under the same name is sampled anew.
TEST(FunctionShadings, SampledImagesAreKeptForTheSameDefinition) {
    Frame f;
    const std::string put = "pdf:put @resources << /Shading << /Sh << /ShadingType 1 /ColorSpace /DeviceGray "
                            "/Function @fn >> >> >>";
    // Gives both the function and the shading again, as a page drawn a second time would, and
    // returns the entry's image without taking it over. A null result means the shading was
    // refused.
    auto define = [&](const char* program) {
        f.special(std::string("pdf:stream @fn (") + program + ") << /FunctionType 4 /Domain [0 1 0 1] /Range [0 1] >>");
        f.special(put);
        const dvi_shading* e = dvi_shading_entry(f.c, "Sh");
        return e ? e->image : nullptr;
    };
    qvl_image* first = define("{ pop }");
    ASSERT_NE(first, nullptr);
    // The same pointer shows that nothing was sampled again. The next program returns y where this
    // one returns x, so under the same names it must get another image.
    EXPECT_EQ(define("{ pop }"), first);
    EXPECT_NE(define("{ exch pop }"), first);
    EXPECT_EQ(f.err, "");
}

TEST(FunctionShadings, WhatIsNotDrawnSaysWhy) {
    // A faulty function is reported twice, first when the stream is refused and then when the
    // shading finds no function to use. The program with three pops has two inputs to take away,
    // so it fails at every sample. The number of inputs and outputs is checked against the two
    // coordinates and the colour space.
    struct Case {
        const char* stream;  // may be empty
        const char* shading;
        const char* err;
    } cases[] = {
        {"pdf:stream @fn ({ 1 add ) << /FunctionType 4 /Domain [0 1 0 1] /Range [0 1] >>", "/Function @fn",
         "[function] @fn not kept: program: unterminated procedure\n"
         "[shading] /Sh not drawn: function not a calculator function given by pdf:stream\n"},
        {"pdf:stream @fn ({ pop }) << /FunctionType 4 /Domain [0 1 0 1] >>", "/Function @fn",
         "[function] @fn not kept: no /Domain or /Range\n"
         "[shading] /Sh not drawn: function not a calculator function given by pdf:stream\n"},
        {"pdf:stream @fn ({ pop }) << /FunctionType 4 /Domain [0 1 0 1] /Range [0 1] >>", "/Function @fn",
         "[shading] /Sh not drawn: function outputs 1\n"},
        {"pdf:stream @fn ({ pop pop pop 0 0 0 }) << /FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] >>",
         "/Function @fn", "[shading] /Sh not drawn: the function fails everywhere\n"},
        {"", "/Function << /FunctionType 2 /Domain [0 1] /C0 [0 0 0] /C1 [1 1 1] /N 1 >>",
         "[shading] /Sh not drawn: function not a calculator function given by pdf:stream\n"},
        {"pdf:stream @fn ({ 0 }) << /FunctionType 4 /Domain [0 1] /Range [0 1 0 1 0 1] >>", "/Function @fn",
         "[shading] /Sh not drawn: function inputs 1\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.stream);
        Frame f;
        if (*k.stream) f.special(k.stream);
        f.special(std::string("pdf:put @resources << /Shading << /Sh << /ShadingType 1 /ColorSpace /DeviceRGB ") +
                  k.shading + " >> >> >>");
        EXPECT_EQ(f.err, k.err);
        // A refused function-based shading leaves no entry under its name, not even an empty one.
        EXPECT_EQ(dvi_shading_entry(f.c, "Sh"), nullptr);
    }
}

// ---- mesh shadings and shading patterns --------------------------------------------

// Bytes per vertex: (flag,) x, y, r, g, b at 8 bits; the decode maps 0..255
// to 0..255 for coordinates and 0..1 for colours.
const std::string kMeshDict =
    "/BitsPerCoordinate 8 /BitsPerComponent 8 /ColorSpace /DeviceRGB /Decode [0 255 0 255 0 1 0 1 0 1] "
    "/Filter /ASCIIHexDecode";

// The pixel at (col, row) of the shading's image, rows from its bottom.
std::string pixel(Frame& f, const char* name, int col, int row) {
    const dvi_shading* e = dvi_shading_entry(f.c, name);
    // Returning a word lets the comparison fail with readable text where a null pointer would end
    // the run.
    if (!e || !e->image) return "none";
    qvl_pixmap* px = qvl_get_pixmap_from_image(f.ctx, e->image);
    // The first row of samples is the bottom one, so row counts upwards here with no flip. The
    // offsets go by stride and n, which also puts the alpha, the last component, into the text.
    const unsigned char* p = px->samples + ptrdiff_t(row) * px->stride + ptrdiff_t(col) * px->n;
    std::string out;
    for (int i = 0; i < px->n; i++) out += (i ? " " : "") + std::to_string(p[i]);
    qvl_drop_pixmap(f.ctx, px);
    return out;
}

TEST(MeshShadings, TrianglesAreDrawnIntoTheirImage) {
    // Hex 64 is 100, so the vertices lie on the corners of a square of 100, and place maps the
    // unit square onto those bounds. The three streams also differ in where the line breaks fall,
    // in the spaces between digits and in whether the closing > is there.
    Frame f;
    // Free-form: a red-green-blue triangle, then one more vertex (flag 1) making
    // the other half of the square with the first triangle's last two.
    f.special("pdf:object @T << /ShadingType 4 /BitsPerFlag 8 " + kMeshDict +
              " >> stream\n000000ff0000 006400 00ff00 00006400 00ff\n0164 64ffffff>\nendstream");
    // Only the first triangle.
    f.special("pdf:object @One << /ShadingType 4 /BitsPerFlag 8 " + kMeshDict +
              " >> stream\n000000ff0000 00640000ff00 00006400 00ff\nendstream");
    // A lattice of two rows: black at y 0, white at y 100.
    f.special("pdf:object @L << /ShadingType 5 /VerticesPerRow 2 " + kMeshDict +
              " >>\nstream\n0000000000 6400000000 0064ffffff 6464ffffff endstream");
    ASSERT_EQ(f.err, "");
    const dvi_shading* t = dvi_shading_entry(f.c, "@T");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(matrix_text(t->place), "[100 0 0 100 0 0]");
    // Colours are taken at pixel centres. Of 512 columns, 5.5 / 512 is about 0.011, so green and
    // blue each weigh 0.011 (3 of 255) and red the remaining 0.979 (250).
    EXPECT_EQ(pixel(f, "@T", 5, 5), "250 3 3 255");          // by the red corner
    EXPECT_EQ(pixel(f, "@T", 506, 506), "250 252 252 255");  // by the white one
    EXPECT_EQ(pixel(f, "@One", 506, 506), "0 0 0 0");        // outside: transparent
    EXPECT_EQ(pixel(f, "@L", 100, 0), "0 0 0 255");
    EXPECT_EQ(pixel(f, "@L", 100, 511), "255 255 255 255");
    // The column makes no difference between two even rows. Row 256 lies at 256.5 / 512, just past
    // the middle, which gives 128.
    EXPECT_EQ(pixel(f, "@L", 300, 256), "128 128 128 255");
}

// Two Coons patches side by side (the second takes its first edge from the first
// with edge flag 2), and the first one as a tensor patch with its inner points.
TEST(MeshShadings, PatchesAreCutIntoTheirSurface) {
    // A flag byte, twelve boundary points and four colours. Hex 5a is 90, so the points run around
    // a square of 90 at even thirds, with red, green, blue and black at its corners.
    const std::string first = "000000001e003c005a1e5a3c5a5a5a5a3c5a1e5a003c001e00ff000000ff000000ff000000";
    Frame f;
    f.special("pdf:object @C << /ShadingType 6 /BitsPerFlag 8 " + kMeshDict + " >> stream\n" + first +
              " 02 7800 9600 b400 b41e b43c b45a 965a 785a ffffff ffffff\nendstream");
    // The tensor patch has the same layout with four inner points between the boundary and the
    // colours. The cut falls after 2 digits for the flag and 12 * 4 for the points. The inner
    // points sit at 30 and 60, so the surface stays evenly spaced and its centre is the plain mix
    // of the corners.
    f.special("pdf:object @T << /ShadingType 7 /BitsPerFlag 8 " + kMeshDict + " >> stream\n" +
              first.substr(0, 2 + 12 * 4) + "1e1e 1e3c 3c3c 3c1e" + first.substr(2 + 12 * 4) + "\nendstream");
    ASSERT_EQ(f.err, "");
    const dvi_shading* c = dvi_shading_entry(f.c, "@C");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(matrix_text(c->place), "[180 0 0 90 0 0]");
    // The image follows the shape of the bounds: for 180 by 90, row 128 is at half height, whereas
    // the square @T has its middle at row 256. Column 384 is the middle of the second patch, where
    // blue, black and two whites average to 128 128 192.
    EXPECT_EQ(pixel(f, "@C", 128, 128), "63 64 64 255");    // the four corners of the first, evenly
    EXPECT_EQ(pixel(f, "@C", 384, 128), "128 128 192 255");  // blue and black shared, two whites
    EXPECT_EQ(pixel(f, "@T", 256, 256), "64 64 64 255");
}

// pgfplots' order: the pattern resource named first, the shading and the
// pattern object after it, then a fill in the pattern.
TEST(MeshShadings, AShadingPatternFillsThePathWithItsShading) {
    Frame f;
    // The resource refers to @P before that object exists, so the name has to be resolved when the
    // pattern is used and not when it is put.
    f.special("pdf:put @resources << /Pattern << /Pat @P >> >>");
    f.special("pdf:object @S << /ShadingType 5 /VerticesPerRow 2 " + kMeshDict +
              " >> stream\n0000000000 6400000000 0064ffffff 6464ffffff\nendstream");
    f.special("pdf:object @P << /Type /Pattern /PatternType 2 /Matrix [1 0 0 1 5 5] /Shading @S >>");
    f.special("pdf:close @P");
    ASSERT_EQ(f.err, "");
    // The pattern fill turns into a clip to the path, the shading's image and a pop. The image is
    // placed by the pattern's /Matrix from the page's origin and not from the current point, hence
    // 5 -5 beside the path's 72 72. The 0 g leaves the pattern again, so the second fill is an
    // ordinary one.
    EXPECT_EQ(f.code("q /Pattern cs /Pat scn 0 0 10 10 re f 0 g 0 0 1 1 re f Q"), 1);
    EXPECT_EQ(f.calls(),
              "clip R 0 0 10 10 [1 0 0 -1 72 72]\n"
              "image 512x512 [100 0 0 -100 5 -5] a 1\n"
              "pop\n"
              "fill R 0 0 1 1 [1 0 0 -1 72 72] rgb 0 0 0 a 1\n");
    EXPECT_EQ(f.err, "");
}

TEST(MeshShadings, WhatIsNotDrawnSaysWhy) {
    // Some of the refusals are about length or order. A triangle needs three vertices of six bytes
    // each, so a stream of fewer bytes yields none. A first patch with flag 1 has no patch before
    // it to share an edge with. A lattice needs at least two vertices in a row to form cells, and
    // /Decode needs a pair for each coordinate and colour component.
    struct Case {
        std::string object;
        const char* err;
    } cases[] = {
        {"<< /ShadingType 4 /BitsPerFlag 8 " + kMeshDict + " >>", "[shading] @X not drawn: no stream data\n"},
        {"<< /ShadingType 5 /VerticesPerRow 2 /BitsPerCoordinate 8 /BitsPerComponent 8 /ColorSpace /DeviceRGB "
         "/Decode [0 1 0 1 0 1 0 1 0 1] /Filter /FlateDecode >> stream\nxx\nendstream",
         "[shading] @X not drawn: filter /FlateDecode not supported\n"},
        {"<< /ShadingType 4 /BitsPerFlag 8 " + kMeshDict + " >> stream\n05000000000000\nendstream",
         "[shading] @X not drawn: bad edge flag 5\n"},
        {"<< /ShadingType 4 /BitsPerFlag 8 /BitsPerCoordinate 8 /BitsPerComponent 8 /ColorSpace /DeviceRGB "
         "/Decode [0 1 0 1] >> stream\n00\nendstream",
         "[shading] @X not drawn: bad Decode\n"},
        {"<< /ShadingType 5 /VerticesPerRow 1 " + kMeshDict + " >> stream\n00\nendstream",
         "[shading] @X not drawn: bad VerticesPerRow\n"},
        {"<< /ShadingType 4 /BitsPerFlag 8 " + kMeshDict + " >> stream\n00000000000000\nendstream",
         "[shading] @X not drawn: no triangles in the data\n"},
        {"<< /ShadingType 6 /BitsPerFlag 8 " + kMeshDict + " >> stream\n01000000\nendstream",
         "[shading] @X not drawn: bad edge flag\n"},
        {"<< /PatternType 2 /Shading @Nope >>", "[shading] pattern @X not drawn: its shading is not defined\n"},
        {"<< /PatternType 1 >>", "[shading] pattern @X not drawn: not a shading pattern\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.object);
        Frame f;
        // The object special is handled even when what it defines cannot be drawn, as with the
        // puts above.
        EXPECT_EQ(f.special("pdf:obj @X " + k.object), 1);
        EXPECT_EQ(f.err, k.err);
        const dvi_shading* e = dvi_shading_entry(f.c, "@X");
        // Unlike a refused function-based shading, an object may leave an entry under its name, so
        // the check is that such an entry holds nothing to paint.
        EXPECT_TRUE(!e || (!e->image && !e->shade));
    }
}

}  // namespace
