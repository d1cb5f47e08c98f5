// Native font queries for primitives (features, scripts, glyph names).
//
// The scanner of internal quantities and the converter choose these routines by
// the font's kind and scan their arguments; the routines answer for an OpenType
// or Graphite font's layout engine. No AAT font is ever loaded on this platform
// (an AAT request is laid out with OpenType), so the AAT routines are reached
// only through a font-kind slip: they answer as a font without features would.
#include "xetex-fontquery.h"

#include <cstring>

#include <graphite2/Font.h>

#include "xetex.h"
#include "xetex-grnames.h"
#include "xetex-layout.h"
#include "xetex-otlayout.h"

namespace qx {

namespace {

// The query codes: the primitive's code minus that of \XeTeXversion.
constexpr int32_t q_count_glyphs = 1;
constexpr int32_t q_count_features = 8;
constexpr int32_t q_feature_code = 9;
constexpr int32_t q_find_feature_by_name = 10;
constexpr int32_t q_is_exclusive_feature = 11;
constexpr int32_t q_count_selectors = 12;
constexpr int32_t q_selector_code = 13;
constexpr int32_t q_find_selector_by_name = 14;
constexpr int32_t q_is_default_selector = 15;
constexpr int32_t q_OT_count_scripts = 16;
constexpr int32_t q_OT_count_languages = 17;
constexpr int32_t q_OT_count_features = 18;
constexpr int32_t q_OT_script = 19;
constexpr int32_t q_OT_language = 20;
constexpr int32_t q_OT_feature = 21;

// The converter's codes of the name queries.
constexpr int32_t q_feature_name = 35;
constexpr int32_t q_selector_name = 36;

XeTeXLayoutEngine layout(void* engine) { return static_cast<XeTeXLayoutEngine>(engine); }

void print_utf8_str(const char* s, size_t length) {
    for (size_t i = 0; i < length; ++i) print_raw_char(static_cast<unsigned char>(s[i]), true);
}

}  // namespace

int32_t map_glyph_to_index(internal_font_number f) {
    if (font_area[f] != otgr_font_flag) _tt_abort("bad native font flag in `map_glyph_to_index`");
    return mapGlyphToIndex(layout(font_layout_engine[f]), name_of_file);
}

int32_t get_font_char_range(internal_font_number f, bool first) {
    if (font_area[f] != otgr_font_flag) _tt_abort("bad native font flag in `get_font_char_range'`");
    return getFontCharRange(layout(font_layout_engine[f]), first ? 1 : 0);
}

int32_t ot_font_get(int32_t what, void* engine) {
    XeTeXLayoutEngine e = layout(engine);
    switch (what) {
    case q_count_glyphs: return static_cast<int32_t>(countGlyphs(getFont(e)));
    case q_count_features: return static_cast<int32_t>(countGraphiteFeatures(e));
    case q_OT_count_scripts: return static_cast<int32_t>(countScripts(getFont(e)));
    default: return 0;
    }
}

int32_t ot_font_get_1(int32_t what, void* engine, int32_t param) {
    XeTeXLayoutEngine e = layout(engine);
    const auto p = static_cast<uint32_t>(param);
    switch (what) {
    case q_feature_code: return static_cast<int32_t>(getGraphiteFeatureCode(e, p));
    case q_is_exclusive_feature: return 1;
    case q_count_selectors: return static_cast<int32_t>(countGraphiteFeatureSettings(e, p));
    case q_OT_count_languages: return static_cast<int32_t>(countLanguages(getFont(e), p));
    case q_OT_script: return static_cast<int32_t>(getIndScript(getFont(e), p));
    default: return 0;
    }
}

int32_t ot_font_get_2(int32_t what, void* engine, int32_t param1, int32_t param2) {
    XeTeXLayoutEngine e = layout(engine);
    const auto a = static_cast<uint32_t>(param1);
    const auto b = static_cast<uint32_t>(param2);
    switch (what) {
    case q_selector_code: return static_cast<int32_t>(getGraphiteFeatureSettingCode(e, a, b));
    case q_is_default_selector: return getGraphiteFeatureDefaultSetting(e, a) == b ? 1 : 0;
    case q_OT_count_features: return static_cast<int32_t>(countFeatures(getFont(e), a, b));
    case q_OT_language: return static_cast<int32_t>(getIndLanguage(getFont(e), a, b));
    default: return 0;
    }
}

int32_t ot_font_get_3(int32_t what, void* engine, int32_t param1, int32_t param2, int32_t param3) {
    if (what != q_OT_feature) return 0;
    return static_cast<int32_t>(getIndFeature(getFont(layout(engine)), static_cast<uint32_t>(param1),
                                              static_cast<uint32_t>(param2), static_cast<uint32_t>(param3)));
}

int32_t gr_font_get_named(int32_t what, void* engine) {
    if (what != q_find_feature_by_name) return -1;
    return findGraphiteFeatureNamed(layout(engine), name_of_file, name_length);
}

int32_t gr_font_get_named_1(int32_t what, void* engine, int32_t param) {
    if (what != q_find_selector_by_name) return -1;
    return findGraphiteFeatureSettingNamed(layout(engine), static_cast<uint32_t>(param), name_of_file, name_length);
}

// An AAT font with no feature list: its counts and lookups are -1.
int32_t aat_font_get(int32_t /*what*/, void* /*engine*/) { return -1; }
int32_t aat_font_get_1(int32_t /*what*/, void* /*engine*/, int32_t /*param*/) { return -1; }
int32_t aat_font_get_2(int32_t /*what*/, void* /*engine*/, int32_t /*param1*/, int32_t /*param2*/) { return -1; }
int32_t aat_font_get_named(int32_t /*what*/, void* /*engine*/) { return -1; }
int32_t aat_font_get_named_1(int32_t /*what*/, void* /*engine*/, int32_t /*param*/) { return -1; }
void aat_print_font_name(int32_t /*what*/, void* /*engine*/, int32_t /*param1*/, int32_t /*param2*/) {}

void gr_print_font_name(int32_t what, void* engine, int32_t param1, int32_t param2) {
    char* label = nullptr;
    if (what == q_feature_name) {
        label = getGraphiteFeatureLabel(layout(engine), static_cast<uint32_t>(param1));
    } else if (what == q_selector_name) {
        label = getGraphiteFeatureSettingLabel(layout(engine), static_cast<uint32_t>(param1), static_cast<uint32_t>(param2));
    }
    if (label == nullptr) return;
    print_utf8_str(label, std::strlen(label));
    gr_label_destroy(label);
}

void print_glyph_name(internal_font_number f, int32_t g) {
    if (font_area[f] != otgr_font_flag) _tt_abort("bad native font flag in `print_glyph_name`");
    int len = 0;
    const char* s = getGlyphName(getFont(layout(font_layout_engine[f])), static_cast<uint16_t>(g), &len);
    if (s != nullptr) print_utf8_str(s, static_cast<size_t>(len));
}

}  // namespace qx
