// The small readers of native font names and feature texts, and the options a
// feature text gives a layout engine.
#include <cstdlib>
#include <string>
#include <vector>

#include "fonts/native_fixture.h"
#include "xetex-fontname.h"
#include "xetex-layout.h"

namespace qxtest {
namespace {

using namespace qx;

TEST(FontNameReaders, ReadDouble) {
    struct Case {
        const char* text;
        double value;
        size_t consumed;
    };
    for (const Case& c : {Case{"1.2pt", 1.2, 3}, Case{"  -0.25", -0.25, 7}, Case{"+3", 3.0, 2}, Case{"", 0.0, 0},
                          Case{".5", 0.5, 2}, Case{"12", 12.0, 2}, Case{"1e3", 1.0, 1}}) {
        const char* cp = c.text;
        EXPECT_DOUBLE_EQ(read_double(&cp), c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(cp - c.text), c.consumed) << c.text;
    }
}

TEST(FontNameReaders, ReadRgbA) {
    struct Case {
        const char* text;
        uint32_t value;
        size_t consumed;
    };
    for (const Case& c : {Case{"FF000080", 0xFF000080, 8}, Case{"ff0000", 0xFF0000FF, 6}, Case{"FF00", 0x000000FF, 4},
                          Case{"FF0000F", 0xFF0000FF, 7}, Case{"12345G", 0x000000FF, 5}, Case{"abcdef;x", 0xABCDEFFF, 6}}) {
        const char* cp = c.text;
        EXPECT_EQ(read_rgb_a(&cp), c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(cp - c.text), c.consumed) << c.text;
    }
}

TEST(FontNameReaders, FeatureNumbersAndTags) {
    auto number = [](const std::string& item, hb_tag_t* f, int* v) {
        return readFeatureNumber(item.c_str(), item.c_str() + item.size(), f, v);
    };
    hb_tag_t f = 0;
    int v = 0;
    EXPECT_TRUE(number("1024=3", &f, &v));
    EXPECT_EQ(f, 1024u);
    EXPECT_EQ(v, 3);
    EXPECT_TRUE(number("7 = 0  ", &f, &v) == false);  // digits must follow '=' at once
    EXPECT_TRUE(number("7 =0  ", &f, &v));
    EXPECT_FALSE(number("7=", &f, &v));
    EXPECT_FALSE(number("x=1", &f, &v));
    EXPECT_FALSE(number("7=1x", &f, &v));

    struct Tag {
        const char* text;
        const char* tag;
        int param;
    };
    for (const Tag& t : {Tag{"liga", "liga", 0}, Tag{"salt=2;x", "salt", 2}, Tag{"salt=-1", "salt", -1},
                         Tag{"ss01,", "ss01", 0}, Tag{"kern:", "kern", 0}, Tag{"c2sc=10", "c2sc", 10}}) {
        int param = 0;
        EXPECT_EQ(read_tag_with_param(t.text, &param), hb_tag_from_string(t.tag, -1)) << t.text;
        EXPECT_EQ(param, t.param) << t.text;
    }
    EXPECT_STREQ(strstartswith("color=FF", "color"), "=FF");
    EXPECT_EQ(strstartswith("colo", "color"), nullptr);
}

TEST(FontNameReaders, FixedPoint) {
    EXPECT_EQ(D2Fix(1.0), 65536);
    EXPECT_EQ(D2Fix(0.5 / 65536), 1);
    EXPECT_EQ(D2Fix(-0.25), -16383);  // toward zero after adding a half
    EXPECT_DOUBLE_EQ(Fix2D(98304), 1.5);
}

class FeatureTextTest : public NativeFontTest {
protected:
    static XeTeXLayoutEngine engine_of(int32_t f) { return static_cast<XeTeXLayoutEngine>(font_layout_engine[f]); }
    static std::vector<std::pair<std::string, uint32_t>> features_of(int32_t f) {
        int n = 0;
        hb_feature_t* features = ttxl_get_features(engine_of(f), &n);
        std::vector<std::pair<std::string, uint32_t>> out;
        for (int i = 0; i < n; ++i) {
            char tag[5];
            hb_tag_to_string(features[i].tag, tag);
            tag[4] = '\0';
            out.emplace_back(tag, features[i].value);
        }
        return out;
    }
};

TEST_F(FeatureTextTest, FeatureItemsBecomeFeatures) {
    int32_t f = load("[lmroman10-regular.otf]:+liga;+liga=0,+liga=1;-kern;+salt=2;+salt=-1", 10 * 65536);
    ASSERT_NE(f, 0);
    using F = std::vector<std::pair<std::string, uint32_t>>;
    EXPECT_EQ(features_of(f), (F{{"liga", 1}, {"liga", 1}, {"liga", 2}, {"kern", 0}, {"salt", 3},
                                 {"salt", static_cast<uint32_t>(-1)}}));
}

TEST_F(FeatureTextTest, CommonKeys) {
    int32_t f = load("[lmroman10-regular.otf]:extend=1.5;slant=0.2;embolden=2;color=00FF0080", 10 * 65536);
    ASSERT_NE(f, 0);
    XeTeXLayoutEngine e = engine_of(f);
    EXPECT_FLOAT_EQ(getExtendFactor(e), 1.5f);
    EXPECT_FLOAT_EQ(getSlantFactor(e), 0.2f);
    EXPECT_FLOAT_EQ(getEmboldenFactor(e), 0.2f);  // 2% of 10pt, in points
    EXPECT_EQ(getRgbValue(e), 0x00FF0080u);
    EXPECT_EQ(font_flags[f], 1);
}

// "Demo Sans:+liga/x" has no variant: the '/' is part of the feature item.
TEST_F(FeatureTextTest, SlashAfterTheFeaturesIsNoVariant) {
    int32_t f = load("DejaVu Sans:+liga/x", 10 * 65536);
    ASSERT_NE(f, 0);
    EXPECT_EQ(font_name_of(f), "DejaVu Sans:+liga/x");
    auto features = features_of(f);
    ASSERT_EQ(features.size(), 1u);
    EXPECT_EQ(features[0].first, "liga");
}

// "/GR" asks for Graphite; shaper items follow the requested shaper; Graphite
// features go by number (Padauk's labels are empty).
TEST_F(FeatureTextTest, ShapersAndGraphiteFeatures) {
    int32_t f = load("Padauk/GR:shaper=ot;shaper=fallback;1668689969=1", 10 * 65536);
    ASSERT_NE(f, 0);
    EXPECT_TRUE(usingGraphite(engine_of(f)));  // the space was shaped when the font loaded
    using F = std::vector<std::pair<std::string, uint32_t>>;
    EXPECT_EQ(features_of(f), (F{{"cv01", 1}}));
    int32_t p = word(f, u"\u1019\u103c\u1014\u103a");
    EXPECT_TRUE(usingGraphite(engine_of(f)));
    EXPECT_FALSE(usingOpenType(engine_of(f)));
    flush_node_list(p);

    // Without a request, a font with Graphite tables is shaped by the OpenType shaper.
    int32_t g = load("Padauk", 10 * 65536);
    p = word(g, u"\u1019\u103c\u1014\u103a");
    EXPECT_TRUE(usingOpenType(engine_of(g)));
    EXPECT_FALSE(usingGraphite(engine_of(g)));
    flush_node_list(p);
}

// A shaper list that fails to shape falls back to HarfBuzz's own list.
TEST_F(FeatureTextTest, FailingShaperFallsBack) {
    int32_t f = load("[lmroman10-regular.otf]/GR", 10 * 65536);  // no Graphite tables
    ASSERT_NE(f, 0);
    EXPECT_EQ(getReqEngine(), 'G');
    ASSERT_NE(load("[lmroman10-regular.otf]/OT", 10 * 65536), 0);
    EXPECT_EQ(getReqEngine(), 'O');
    // After a face index the variant is not recognised.
    ASSERT_NE(load("[lmroman10-regular.otf:0]/GR", 10 * 65536), 0);
    EXPECT_EQ(getReqEngine(), 0);
    int32_t p = word(f, u"office");
    EXPECT_GT(width(p), 0);
    EXPECT_TRUE(usingOpenType(engine_of(f)));
    flush_node_list(p);
}

// Glyph positions: an empty run has one position at the origin; extend and slant
// move x by x × extend − y × slant.
TEST_F(FeatureTextTest, PositionsOfRuns) {
    int32_t f = load("[lmroman10-regular.otf]", 10 * 65536);
    XeTeXLayoutEngine e = engine_of(f);
    const uint16_t none[1] = {0};
    EXPECT_EQ(layoutChars(e, none, 0, 0, 0, false), 0);
    float empty[2] = {-1, -1};
    getGlyphPositions(e, empty);
    EXPECT_EQ(empty[0], 0.0f);
    EXPECT_EQ(empty[1], 0.0f);

    int32_t g = load("[lmroman10-regular.otf]:extend=2;slant=0.5", 10 * 65536);
    const std::u16string text = u"ab";
    float plain[6];
    float skewed[6];
    layoutChars(e, reinterpret_cast<const uint16_t*>(text.data()), 0, 2, 2, false);
    getGlyphPositions(e, plain);
    layoutChars(engine_of(g), reinterpret_cast<const uint16_t*>(text.data()), 0, 2, 2, false);
    getGlyphPositions(engine_of(g), skewed);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(skewed[2 * i], plain[2 * i] * 2 - plain[2 * i + 1] * 0.5f) << i;
}

}  // namespace
}  // namespace qxtest
