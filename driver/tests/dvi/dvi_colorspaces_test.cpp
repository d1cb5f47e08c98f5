// Named colour spaces from specials: device, ICC-based (by the /N of their
// profile stream) and indexed spaces given with pdf:put, set by cs and CS and
// filled in by sc and scn, and in shading dictionaries; what is not drawn says why.
#include "dvi_colorspaces.h"

#include <gtest/gtest.h>

#include <string>

#include "dvi/special_frame.h"
#include "dvi_context.h"
#include "dvi_xobjects.h"

namespace {

using namespace dvitest;

struct NoCalls {
    qvl_device dev{};
    std::vector<std::string> calls;
};
using Frame = SpecialFrame<NoCalls>;

std::string rgb(const float* c) { return fmt(c[0]) + " " + fmt(c[1]) + " " + fmt(c[2]); }

// The spaces every case can use.
void define_spaces(Frame& f) {
    f.special("pdf:stream @cmykprofile (not a real profile) << /N 4 >>");
    f.special("pdf:fstream @grayprofile (gray.icc) << /N 1 >>");
    f.special("pdf:put @resources << /ColorSpace << /CS0 /DeviceRGB /Print [/ICCBased @cmykprofile] "
              "/Ix [/Indexed /DeviceRGB 2 <ff0000 00ff00 0000FF>] "
              "/Ig [/Indexed [/ICCBased @grayprofile] 1 (\\000\\377)] >> >>");
}

TEST(ColourSpaces, ScAndScnFillInTheSpaceCsSet) {
    struct Case {
        const char* code;
        const char* fill;  // after the code
        const char* stroke;
    } cases[] = {
        {"/CS0 cs 0.2 0.4 0.6 sc", "0.2 0.4 0.6", "0 0 0"},
        {"/Print cs", "0 0 0", "0 0 0"},  // the initial colour of CMYK is black
        {"/Print CS 0 1 1 0 SCN", "0 0 0", "1 0 0"},
        {"/Ix cs", "1 0 0", "0 0 0"},  // index 0
        {"/Ix cs 1 scn", "0 1 0", "0 0 0"},
        {"/Ix cs 7 sc", "0 0 1", "0 0 0"},  // past the highest index: the last colour
        {"/Ix cs -3 sc", "1 0 0", "0 0 0"},
        {"/Ig cs 1 sc", "1 1 1", "0 0 0"},
        {"/DeviceCMYK cs 0 0 0 0.5 sc", "0.5 0.5 0.5", "0 0 0"},
        {"/Ix cs 1 sc 0.5 g 0.25 sc", "0.25 0.25 0.25", "0 0 0"},  // g leaves the indexed space
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.code);
        Frame f;
        define_spaces(f);
        EXPECT_EQ(f.code(k.code), 1);
        EXPECT_EQ(rgb(f.s()->g.fill), k.fill);
        EXPECT_EQ(rgb(f.s()->g.stroke), k.stroke);
        EXPECT_EQ(f.err, "");
    }
}

TEST(ColourSpacesNotDrawn, SayWhy) {
    struct Case {
        const char* entry;
        const char* err;
    } cases[] = {
        {"/A [/Indexed /DeviceRGB 2 <ff0000>]", "[colorspace] /A not drawn: lookup table shorter than 9 bytes\n"},
        {"/A [/Indexed /DeviceRGB 256 <00>]", "[colorspace] /A not drawn: bad highest index\n"},
        {"/A [/Indexed /DeviceRGB 1]", "[colorspace] /A not drawn: bad /Indexed array\n"},
        {"/A [/ICCBased @nowhere]",
         "[colorspace] /A not drawn: ICC profile stream not given (pdf:stream or pdf:fstream with /N)\n"},
        {"/A [/DeviceN [/Spot] /DeviceCMYK @fn]", "[colorspace] /A not drawn: colour space family /DeviceN\n"},
        {"/A [/Indexed /Lab 0 <00>]", "[colorspace] /A not drawn: unknown colour space /Lab\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.entry);
        Frame f;
        EXPECT_EQ(f.special(std::string("pdf:put @resources << /ColorSpace << ") + k.entry + " >> >>"), 1);
        EXPECT_EQ(f.err, k.err);
        EXPECT_EQ(dvi_colour_space_find(f.c, "A"), 0);
        f.err.clear();
        EXPECT_EQ(f.code("/A cs"), 1);
        EXPECT_EQ(f.err, "pdf unhandled op PDF_cs in:\n/A cs\n");
    }
    // A count the space does not take leaves the colour alone.
    Frame f;
    define_spaces(f);
    EXPECT_EQ(f.code("0.5 g /CS0 cs 1 sc"), 1);
    EXPECT_EQ(f.err, "pdf unhandled op PDF_sc in:\n1 sc\n");
    // A stream with no usable /N is no colour space.
    EXPECT_EQ(f.special("pdf:stream @p (data /N 3 inside) << /Length 4 >>"), 0);
    EXPECT_EQ(dvi_colour_space_find(f.c, "@p"), 0);
}

// Shadings in an ICC-based space, given inline or by a registered name.
TEST(ColourSpaces, ShadingsInIccBasedAndNamedSpaces) {
    Frame f;
    define_spaces(f);
    const std::string fn = "/Function << /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [0 1 1 0] /N 1 >>";
    f.special("pdf:put @resources << /Shading << /A << /ShadingType 2 /ColorSpace [/ICCBased @cmykprofile] "
              "/Coords [0 0 1 0] " + fn + " >> /B << /ShadingType 2 /ColorSpace /Print /Coords [0 0 1 0] " + fn +
              " >> >> >>");
    EXPECT_EQ(f.err, "");
    for (const char* name : {"A", "B"}) {
        SCOPED_TRACE(name);
        const qvl_shade* sh = dvi_shading_lookup(f.c, name);
        ASSERT_NE(sh, nullptr);
        float c[3];
        qvl_shade_colour_at(sh, 1, c);
        EXPECT_EQ(rgb(c), "1 0 0");
        qvl_shade_colour_at(sh, 0, c);
        EXPECT_EQ(rgb(c), "1 1 1");
    }
}

}  // namespace
