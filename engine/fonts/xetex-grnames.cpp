// Graphite feature and setting names.
#include "xetex-grnames.h"

#include <cstring>

#include <graphite2/Font.h>
#include <hb-graphite2.h>

namespace qx {

namespace {

// Looks up Graphite features and their settings for a layout engine, by index, by id or by a name
// the user typed. The face is fetched again from the engine's HarfBuzz font on each call, so
// nothing is kept between calls. findGraphiteFeature splits an item at '=' and hands the halves to
// the two name lookups, the feature first because its id is needed to search the settings.
constexpr uint16_t kEnglishUS = 0x409;

// Null when the font has no Graphite tables, which callers test for. The HarfBuzz face keeps
// ownership, so the result is never destroyed here.
gr_face* graphite_face(XeTeXLayoutEngine engine) {
    return hb_graphite2_face_get_gr_face(hb_font_get_face(ttxl_get_hb_font(engine)));
}

// Whether a label (possibly null) begins with the first namelength bytes of name.
bool label_begins_with(const char* label, uint32_t label_len, const char* name, int namelength) {
    // The length test comes first, so a label shorter than the name cannot match. The comparison
    // is case-sensitive: "Lig" matches "Ligatures", "lig" does not.
    return label != nullptr && label_len >= static_cast<uint32_t>(namelength) &&
           std::strncmp(label, name, static_cast<size_t>(namelength)) == 0;
}

const gr_feature_ref* find_feature(XeTeXLayoutEngine engine, uint32_t feature) {
    gr_face* face = graphite_face(engine);
    return face != nullptr ? gr_face_find_fref(face, feature) : nullptr;
}

}  // namespace

uint32_t countGraphiteFeatures(XeTeXLayoutEngine engine) {
    gr_face* face = graphite_face(engine);
    return face != nullptr ? gr_face_n_fref(face) : 0;
}

uint32_t getGraphiteFeatureCode(XeTeXLayoutEngine engine, uint32_t index) {
    gr_face* face = graphite_face(engine);
    if (face == nullptr) return 0;
    const gr_feature_ref* feature = gr_face_fref(face, static_cast<gr_uint16>(index));
    return feature != nullptr ? gr_fref_id(feature) : 0;
}

uint32_t countGraphiteFeatureSettings(XeTeXLayoutEngine engine, uint32_t feature) {
    const gr_feature_ref* fref = find_feature(engine, feature);
    return fref != nullptr ? gr_fref_n_values(fref) : 0;
}

uint32_t getGraphiteFeatureSettingCode(XeTeXLayoutEngine engine, uint32_t feature, uint32_t index) {
    const gr_feature_ref* fref = find_feature(engine, feature);
    if (fref == nullptr) return 0;
    return static_cast<uint32_t>(gr_fref_value(fref, static_cast<gr_uint16>(index)));
}

// Defaults can differ by language, so the engine's language text is packed into a tag ("en"
// becomes 'en' padded with spaces) and selects the set to read. A null language text gives tag 0.
uint32_t getGraphiteFeatureDefaultSetting(XeTeXLayoutEngine engine, uint32_t feature) {
    gr_face* face = graphite_face(engine);
    const gr_feature_ref* fref = find_feature(engine, feature);
    if (face == nullptr || fref == nullptr) return 0;
    const char* lang_text = hb_language_to_string(ttxl_get_language(engine));
    const uint32_t lang_tag =
        lang_text != nullptr ? hb_tag_from_string(lang_text, static_cast<int>(std::strlen(lang_text))) : 0;
    gr_feature_val* values = gr_face_featureval_for_lang(face, lang_tag);
    const uint32_t value = gr_fref_feature_value(fref, values);
    // The value set was made for this call and belongs to it, so it is released once the number
    // has been read.
    gr_featureval_destroy(values);
    return value;
}

char* getGraphiteFeatureLabel(XeTeXLayoutEngine engine, uint32_t feature) {
    const gr_feature_ref* fref = find_feature(engine, feature);
    if (fref == nullptr) return nullptr;
    // Graphite writes back the language it really found, so it needs a local variable and not the
    // constant.
    uint16_t lang = kEnglishUS;
    uint32_t len = 0;
    return static_cast<char*>(gr_fref_label(fref, &lang, gr_utf8, &len));
}

char* getGraphiteFeatureSettingLabel(XeTeXLayoutEngine engine, uint32_t feature, uint32_t setting) {
    const gr_feature_ref* fref = find_feature(engine, feature);
    if (fref == nullptr) return nullptr;
    // Setting values need not run 0, 1, 2, so the value is searched for and its index then fetches
    // the label.
    for (uint16_t i = 0; i < gr_fref_n_values(fref); ++i) {
        if (static_cast<uint32_t>(gr_fref_value(fref, i)) != setting) continue;
        uint16_t lang = kEnglishUS;
        uint32_t len = 0;
        return static_cast<char*>(gr_fref_value_label(fref, i, &lang, gr_utf8, &len));
    }
    return nullptr;
}

int32_t findGraphiteFeatureNamed(XeTeXLayoutEngine engine, const char* name, int namelength) {
    gr_face* face = graphite_face(engine);
    if (face == nullptr) return -1;
    // At most four bytes enter the tag, and a shorter name is padded with spaces.
    hb_tag_t tag = hb_tag_from_string(name, namelength);
    int32_t rv = -1;
    for (uint16_t i = 0; i < gr_face_n_fref(face); ++i) {
        const gr_feature_ref* feature = gr_face_fref(face, i);
        uint16_t lang = kEnglishUS;
        uint32_t len = 0;
        auto* label = static_cast<char*>(gr_fref_label(feature, &lang, gr_utf8, &len));
        bool match = tag == gr_fref_id(feature) || label_begins_with(label, len, name, namelength);
        // Released before the match is acted on, so neither the early exit nor the next round
        // leaks it.
        gr_label_destroy(label);
        if (match) {
            rv = static_cast<int32_t>(gr_fref_id(feature));
            break;
        }
    }
    return rv;
}

int32_t findGraphiteFeatureSettingNamed(XeTeXLayoutEngine engine, uint32_t id, const char* name, int namelength) {
    gr_face* face = graphite_face(engine);
    if (face == nullptr) return -1;
    const gr_feature_ref* feature = gr_face_find_fref(face, id);
    if (feature == nullptr) return -1;
    hb_tag_t tag = hb_tag_from_string(name, namelength);
    // Settings are tried in the face's order and the first match wins; the result is the setting's
    // value, not its index.
    for (uint16_t i = 0; i < gr_fref_n_values(feature); ++i) {
        uint16_t lang = kEnglishUS;
        uint32_t len = 0;
        auto* label = static_cast<char*>(gr_fref_value_label(feature, i, &lang, gr_utf8, &len));
        bool match = id == tag || label_begins_with(label, len, name, namelength);
        gr_label_destroy(label);
        if (match) return gr_fref_value(feature, i);
    }
    return -1;
}

bool findGraphiteFeature(XeTeXLayoutEngine engine, const char* start, const char* end, hb_tag_t* feature,
                         int* value) {
    *feature = 0;
    *value = 0;
    while (*start == ' ' || *start == '\t') ++start;
    // For "Ligatures=Rare" cp stops at the '=', giving a 9-byte feature name; the 4 bytes after it
    // name the setting.
    const char* cp = start;
    while (cp < end && *cp != '=') ++cp;
    int32_t id = findGraphiteFeatureNamed(engine, start, static_cast<int>(cp - start));
    *feature = static_cast<hb_tag_t>(id);
    // By now *feature holds -1 cast to a tag, so callers must go by the returned bool and not by
    // the outputs.
    if (id == -1) return false;
    if (cp == end) return false;
    ++cp;
    while (cp < end && (*cp == ' ' || *cp == '\t')) ++cp;
    // Nothing but blanks after the '=' counts as no setting, though *feature already holds the id
    // found.
    if (cp == end) return false;
    *value = findGraphiteFeatureSettingNamed(engine, *feature, cp, static_cast<int>(end - cp));
    return *value != -1;
}

}  // namespace qx
