// OpenType scripts, languages and features of a font.
#include "xetex-otlayout.h"

#include <vector>

#include <hb-ot.h>

namespace qx {

namespace {

// The face is borrowed from the HarfBuzz font, so callers must not destroy it, and it is valid
// only as long as the font instance.
hb_face_t* face_of(XeTeXFont font) {
    return hb_font_get_face(reinterpret_cast<XeTeXFontInst*>(font)->getHbFont());
}

std::vector<hb_tag_t> script_tags(hb_face_t* face, hb_tag_t table) {
    // The first call passes no buffer and only returns the total. In the second, count goes in as
    // the capacity and comes back as the number of tags written.
    unsigned int count = hb_ot_layout_table_get_script_tags(face, table, 0, nullptr, nullptr);
    std::vector<hb_tag_t> tags(count, 0);
    if (count > 0) hb_ot_layout_table_get_script_tags(face, table, 0, &count, tags.data());
    return tags;
}

// The longer script list; GPOS's when both are as long.
std::vector<hb_tag_t> larger_script_list(hb_face_t* face) {
    std::vector<hb_tag_t> gsub = script_tags(face, HB_OT_TAG_GSUB);
    std::vector<hb_tag_t> gpos = script_tags(face, HB_OT_TAG_GPOS);
    return gsub.size() > gpos.size() ? gsub : gpos;
}

// The script index is a position in this table's own script list, not a tag. The list holds the
// named languages, without the default language system.
std::vector<hb_tag_t> language_tags(hb_face_t* face, hb_tag_t table, unsigned int script_index) {
    unsigned int count = hb_ot_layout_script_get_language_tags(face, table, script_index, 0, nullptr, nullptr);
    std::vector<hb_tag_t> tags(count, 0);
    if (count > 0) hb_ot_layout_script_get_language_tags(face, table, script_index, 0, &count, tags.data());
    return tags;
}

// The features of a table's language system for the script and language; empty
// when the table lacks the script, or lacks the language and one was asked for.
std::vector<hb_tag_t> feature_tags(hb_face_t* face, hb_tag_t table, hb_tag_t script, hb_tag_t language) {
    unsigned int script_index = 0;
    if (!hb_ot_layout_table_find_script(face, table, script, &script_index)) return {};
    unsigned int language_index = 0;
    // When the language is missing, HarfBuzz returns false but still sets the index to the default
    // language system. Language 0 therefore passes the next test and reads the default features,
    // while a named language that is missing yields none.
    const bool found =
        hb_ot_layout_script_select_language(face, table, script_index, 1, &language, &language_index) != 0;
    if (!found && language != 0) return {};
    unsigned int count =
        hb_ot_layout_language_get_feature_tags(face, table, script_index, language_index, 0, nullptr, nullptr);
    std::vector<hb_tag_t> tags(count, 0);
    if (count > 0) {
        hb_ot_layout_language_get_feature_tags(face, table, script_index, language_index, 0, &count, tags.data());
    }
    return tags;
}

}  // namespace

unsigned int countScripts(XeTeXFont font) { return static_cast<unsigned int>(larger_script_list(face_of(font)).size()); }

hb_tag_t getIndScript(XeTeXFont font, unsigned int index) {
    std::vector<hb_tag_t> scripts = larger_script_list(face_of(font));
    // An index past the end gives 0, the value for no tag, so callers can also step through the
    // scripts until they meet it.
    return index < scripts.size() ? scripts[index] : 0;
}

// A script that isn't in the list has no languages. A language present in both tables counts
// twice, because the two sizes are simply added.
unsigned int countLanguages(XeTeXFont font, hb_tag_t script) {
    hb_face_t* face = face_of(font);
    std::vector<hb_tag_t> scripts = larger_script_list(face);
    for (unsigned int i = 0; i < scripts.size(); ++i) {
        if (scripts[i] != script) continue;
        return static_cast<unsigned int>(language_tags(face, HB_OT_TAG_GSUB, i).size() +
                                          language_tags(face, HB_OT_TAG_GPOS, i).size());
    }
    return 0;
}

hb_tag_t getIndLanguage(XeTeXFont font, hb_tag_t script, unsigned int index) {
    hb_face_t* face = face_of(font);
    std::vector<hb_tag_t> scripts = larger_script_list(face);
    for (unsigned int i = 0; i < scripts.size(); ++i) {
        if (scripts[i] != script) continue;
        std::vector<hb_tag_t> gsub = language_tags(face, HB_OT_TAG_GSUB, i);
        if (index < gsub.size()) return gsub[index];
        std::vector<hb_tag_t> gpos = language_tags(face, HB_OT_TAG_GPOS, i);
        if (index < gpos.size()) return gpos[index];
    }
    return 0;
}

// As with languages, a feature found in both tables counts twice. The total is the range of
// indexes getIndFeature accepts for the same script and language.
unsigned int countFeatures(XeTeXFont font, hb_tag_t script, hb_tag_t language) {
    hb_face_t* face = face_of(font);
    return static_cast<unsigned int>(feature_tags(face, HB_OT_TAG_GSUB, script, language).size() +
                                     feature_tags(face, HB_OT_TAG_GPOS, script, language).size());
}

hb_tag_t getIndFeature(XeTeXFont font, hb_tag_t script, hb_tag_t language, unsigned int index) {
    hb_face_t* face = face_of(font);
    std::vector<hb_tag_t> gsub = feature_tags(face, HB_OT_TAG_GSUB, script, language);
    if (index < gsub.size()) return gsub[index];
    // Cannot wrap below zero, since smaller indexes have returned already. With 5 GSUB and 3 GPOS
    // features, index 6 becomes 1 and gives the second GPOS feature, while index 8 becomes 3 and
    // gives 0.
    index -= static_cast<unsigned int>(gsub.size());
    std::vector<hb_tag_t> gpos = feature_tags(face, HB_OT_TAG_GPOS, script, language);
    return index < gpos.size() ? gpos[index] : 0;
}

}  // namespace qx
