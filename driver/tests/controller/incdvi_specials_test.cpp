// Raw specials of the dvipdfmx family that this driver does not draw, in a page
// drawn through the DVI index: named colour spaces, a shading painted by sh, a
// form, a soft mask, a calculator function and a shading pattern. Each gives its
// message and leaves the page as if the special were plain PDF code without that
// feature: the page shows only fills and strokes in the colours in force.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "display_list.h"
#include "incdvi.h"
#include "qvtest/dvibuild.h"
#include "texfont_support.h"

namespace {

// A device that writes each call as one line: the kind, then the colour and alpha
// of paints.
struct Calls {
    qvl_device dev{};
    std::string text;
    static Calls* self(qvl_device* d) { return reinterpret_cast<Calls*>(d); }
    static std::string paint(const char* kind, const float* c, float a) {
        char line[96];
        std::snprintf(line, sizeof line, "%s %.3f %.3f %.3f alpha %.2f\n", kind, double(c[0]), double(c[1]),
                      double(c[2]), double(a));
        return line;
    }
    Calls() {
        dev.fill_path = [](qvl_ctx*, qvl_device* d, const qvl_path*, int, qvl_matrix, const float* c, float a) {
            self(d)->text += paint("fill", c, a);
        };
        dev.stroke_path = [](qvl_ctx*, qvl_device* d, const qvl_path*, const qvl_stroke_state*, qvl_matrix,
                             const float* c, float a) { self(d)->text += paint("stroke", c, a); };
        dev.clip_path = [](qvl_ctx*, qvl_device* d, const qvl_path*, int, qvl_matrix, qvl_rect) {
            self(d)->text += "clip\n";
        };
        dev.pop_clip = [](qvl_ctx*, qvl_device* d) { self(d)->text += "pop\n"; };
        dev.fill_image = [](qvl_ctx*, qvl_device* d, qvl_image*, qvl_matrix, float) { self(d)->text += "image\n"; };
        dev.fill_text = [](qvl_ctx*, qvl_device* d, const qvl_text*, qvl_matrix, const float*, float) {
            self(d)->text += "text\n";
        };
    }
};

// Draws page `page` of the document through a fresh DVI index onto the device;
// what the drawing printed on standard error.
std::string draw(const dvibuild::Builder& b, int pages, int page, Calls* calls) {
    texfont::Ctx ctx;
    qvl_buffer* bytes = qvl_buffer_new_from_copied_data(ctx, b.b.data(), b.b.size());
    incdvi* index = incdvi_new(ctx, nullptr);
    incdvi_update(ctx, index, bytes);
    EXPECT_EQ(incdvi_page_count(index), pages);
    testing::internal::CaptureStderr();
    incdvi_render_page(ctx, index, bytes, page, &calls->dev, 1.0f);
    const std::string err = testing::internal::GetCapturedStderr();
    incdvi_free(ctx, index);
    qvl_buffer_drop(ctx, bytes);
    return err;
}

TEST(IncDviSpecials, FeaturesOutsidePdfCodeAreReportedAndNotDrawn) {
    const std::vector<std::string> specials = {
        // A luminosity soft mask whose form draws a white square: the ExtGState has
        // no alpha, so nothing is registered and its gs changes nothing.
        "pdf:put @pgfextgs << /fade << /SMask << /S /Luminosity /G @mask >> >> >>",
        "pdf:bxobj @mask width 20pt height 20pt",
        "pdf:code 1 g 0 0 20 20 re f",  // drawn where it stands, on the page
        "pdf:exobj",
        "pdf:code 0 0 1 rg",
        // An indexed space and a device space named by cs: sc sets nothing.
        "pdf:put @resources << /ColorSpace << /CS1 [/Indexed /DeviceRGB 1 <ff000000ff00>] >> >>",
        "pdf:code /CS1 cs 1 sc 0 0 10 10 re f",
        "pdf:code /DeviceRGB cs 1 0 0 sc 0 20 10 10 re f",
        // An axial shading painted inside a clip: the clip comes and goes, nothing fills.
        "pdf:put @resources << /Shading << /Sh1 << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 10 0] "
        "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> >> >>",
        "pdf:code q 0 40 10 10 re W n /Sh1 sh Q",
        "pdf:uxobj @mask",
        "pdf:code /fade gs 0 1 0 rg 30 0 10 10 re f",
        "pdf:stream @fn (dup) << /FunctionType 4 /Domain [0 1] /Range [0 1] >>",
        "pdf:put @resources << /Pattern << /P2 << /PatternType 2 /Shading @sh >> >> >>",
        "pdf:code /Pattern cs /P2 scn 30 20 10 10 re f",
        "pdf:close",
        "pdf:code 0 g 10 10 m 20 20 l /Fm1 Do S",
    };
    dvibuild::Builder b(7, "test");
    b.bop();
    for (const std::string& s : specials) b.special(s);
    b.eop();
    b.post();

    Calls calls;
    const std::string err = draw(b, 1, 0, &calls);

    EXPECT_EQ(err,
              "pdf unhandled op PDF_cs in:\n/CS1 cs\n"
              "pdf unhandled op PDF_sc in:\n1 sc\n"
              "pdf unhandled op PDF_cs in:\n/DeviceRGB cs\n"
              "pdf unhandled op PDF_sc in:\n1 0 0 sc\n"
              "pdf unhandled op PDF_sh in:\n/Sh1 sh\n"
              "[pattern] approximated: /P2 (UNREGISTERED, default coverage) coverage 0.150 base 0.500 0.500 0.500 "
              "-> flat fill rgb 0.925 0.925 0.925\n"
              "pdf unhandled op PDF_Do in:\n/Fm1 Do\n");
    EXPECT_EQ(calls.text,
              "fill 1.000 1.000 1.000 alpha 1.00\n"  // the form's content, on the page
              "fill 0.000 0.000 1.000 alpha 1.00\n"  // blue kept through /CS1 cs 1 sc
              "fill 0.000 0.000 1.000 alpha 1.00\n"  // and through /DeviceRGB cs 1 0 0 sc
              "clip\n"
              "pop\n"
              "fill 0.000 1.000 0.000 alpha 1.00\n"  // opaque: the soft mask's gs did nothing
              "fill 0.925 0.925 0.925 alpha 1.00\n"  // the pattern's flat stand-in
              "stroke 0.000 0.000 0.000 alpha 1.00\n");
}

// Drawing a later page first prepares it with the font definitions and colour
// stack initialisations of the pages before it, nothing else: resources those
// pages register with pdf:put and pdf:stream are not made for it.
TEST(IncDviSpecials, APageDrawnAloneIsPreparedWithColourStacksOnly) {
    dvibuild::Builder b(7, "test");
    b.bop();
    b.special("pdfcolorstackinit 1 page direct (0 g)");
    b.special("pdf:put @pgfextgs << /a1 << /ca 0.5 >> >>");
    b.special("pdf:stream @pgfpatternobject3 (0 0 5 5 re f) << /PatternType 1 /PaintType 1 /XStep 10 /YStep 10 >>");
    b.eop();
    b.bop();
    b.special("pdfcolorstack 1 push (1 0 0 rg)");  // the stack exists: it was made by preparation
    b.special("pdf:code /a1 gs 0 0 10 10 re f");
    b.special("pdf:code /pgfpat3 scn 0 0 10 10 re f");
    b.special("pdfcolorstack 1 pop");
    b.eop();
    b.post();

    Calls calls;
    const std::string err = draw(b, 2, 1, &calls);
    // Stack 1 was there for page 1's push (no "no such stack"); /a1 and the
    // pattern were not: the red fill is opaque, and the pattern is unknown, over
    // a grey base.
    EXPECT_EQ(calls.text, "fill 1.000 0.000 0.000 alpha 1.00\nfill 0.925 0.925 0.925 alpha 1.00\n");
    EXPECT_EQ(err,
              "[pattern] approximated: /pgfpat3 (UNREGISTERED, default coverage) coverage 0.150 base 0.500 0.500 "
              "0.500 -> flat fill rgb 0.925 0.925 0.925\n");
}

}  // namespace
