// Font queries that the reference document cannot compare with xetex: the labels
// of Graphite features and settings (TeX Live's xetex prints none) and the default
// setting (it crashes there), and the query routines' answers for codes they do not
// serve.
#include <cstring>
#include <string>

#include <graphite2/Font.h>

#include "fonts/native_fixture.h"
#include "xetex.h"
#include "xetex-grnames.h"
#include "xetex-otlayout.h"

namespace qxtest {
namespace {

using namespace qx;

class FontQueryTest : public NativeFontTest {};

constexpr uint32_t kFilledDots = 0x63763031;  // 'cv01' in Padauk: "Filled dots", False/True

std::string label_text(char* label) {
    if (label == nullptr) return "(null)";
    std::string s(label);
    gr_label_destroy(label);
    return s;
}

TEST_F(FontQueryTest, GraphiteLabelsAndDefaults) {
    const int32_t f = load("Padauk/GR", 10 * 65536);
    ASSERT_NE(f, 0);
    auto* e = static_cast<XeTeXLayoutEngine>(font_layout_engine[f]);
    ASSERT_GT(countGraphiteFeatures(e), 0u);
    EXPECT_EQ(getGraphiteFeatureCode(e, 0), kFilledDots);
    EXPECT_EQ(label_text(getGraphiteFeatureLabel(e, kFilledDots)), "Filled dots");
    EXPECT_EQ(countGraphiteFeatureSettings(e, kFilledDots), 2u);
    EXPECT_EQ(getGraphiteFeatureSettingCode(e, kFilledDots, 1), 1u);
    EXPECT_EQ(label_text(getGraphiteFeatureSettingLabel(e, kFilledDots, 1)), "True");
    EXPECT_EQ(label_text(getGraphiteFeatureSettingLabel(e, kFilledDots, 7)), "(null)");
    EXPECT_EQ(label_text(getGraphiteFeatureLabel(e, 12345)), "(null)");
    EXPECT_EQ(getGraphiteFeatureDefaultSetting(e, kFilledDots), 0u);
    // \XeTeXisdefaultselector, \XeTeXselectorcode and \XeTeXisexclusivefeature
    EXPECT_EQ(ot_font_get_2(15, e, kFilledDots, 0), 1);
    EXPECT_EQ(ot_font_get_2(15, e, kFilledDots, 1), 0);
    EXPECT_EQ(ot_font_get_2(13, e, kFilledDots, 1), 1);
    EXPECT_EQ(ot_font_get_1(11, e, kFilledDots), 1);
    // Items of a feature text: a label's beginning finds it; without '=' there is no setting.
    hb_tag_t feature = 0;
    int value = 0;
    const char* item = "Filled=Tr";
    EXPECT_TRUE(findGraphiteFeature(e, item, item + std::strlen(item), &feature, &value));
    EXPECT_EQ(feature, kFilledDots);
    EXPECT_EQ(value, 1);
    const char* bare = "Filled dots";
    EXPECT_FALSE(findGraphiteFeature(e, bare, bare + std::strlen(bare), &feature, &value));
}

// The printing routines put the label's bytes out one character each.
TEST_F(FontQueryTest, GraphiteNamesArePrinted) {
    const int32_t f = load("Padauk/GR", 10 * 65536);
    ASSERT_NE(f, 0);
    const int32_t old_selector = selector;
    selector = new_string;
    const pool_pointer start = pool_ptr;
    gr_print_font_name(35, font_layout_engine[f], kFilledDots, 0);
    print_char('|');
    gr_print_font_name(36, font_layout_engine[f], kFilledDots, 0);
    print_char('|');
    gr_print_font_name(36, font_layout_engine[f], kFilledDots, 5);
    gr_print_font_name(34, font_layout_engine[f], kFilledDots, 0);
    std::string printed;
    for (pool_pointer k = start; k < pool_ptr; ++k) printed += static_cast<char>(str_pool[k]);
    pool_ptr = start;
    selector = old_selector;
    EXPECT_EQ(printed, "Filled dots|False|");
}

TEST_F(FontQueryTest, UnservedCodesGiveTheirDefaults) {
    const int32_t f = load("[lmroman10-regular.otf]", 10 * 65536);
    ASSERT_NE(f, 0);
    void* e = font_layout_engine[f];
    EXPECT_EQ(ot_font_get(2, e), 0);
    EXPECT_EQ(ot_font_get(8, e), 0);  // no Graphite features in an OpenType font
    EXPECT_EQ(ot_font_get_1(3, e, 0), 0);
    EXPECT_EQ(ot_font_get_2(3, e, 0, 0), 0);
    EXPECT_EQ(ot_font_get_3(3, e, 0, 0, 0), 0);
    EXPECT_EQ(gr_font_get_named(3, e), -1);
    EXPECT_EQ(gr_font_get_named_1(3, e, 0), -1);
    EXPECT_EQ(gr_font_get_named(10, e), -1);  // no Graphite face
    // The script list: the index past the end is 0, and a script found gives its languages.
    XeTeXFont font = getFont(static_cast<XeTeXLayoutEngine>(e));
    const unsigned int n = countScripts(font);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(getIndScript(font, n), 0u);
    EXPECT_EQ(countLanguages(font, HB_TAG('A', 'B', 'C', 'D')), 0u);
    EXPECT_EQ(getIndLanguage(font, HB_TAG('A', 'B', 'C', 'D'), 0), 0u);
    EXPECT_GT(countFeatures(font, HB_TAG('l', 'a', 't', 'n'), 0), 0u);
    EXPECT_EQ(getIndFeature(font, HB_TAG('l', 'a', 't', 'n'), 0, 1000), 0u);
}

}  // namespace
}  // namespace qxtest
