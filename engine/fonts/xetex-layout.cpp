// Layout interface: layout engines, HarfBuzz shaping, the font manager's entry
// points and Graphite line breaking.
#include "xetex-layout.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <graphite2/Font.h>
#include <graphite2/Segment.h>
#include <hb-graphite2.h>
#include <hb-ot.h>

#include "bridge_output.h"
#include "xetex-constants.h"
#include "xetex-fontmgr.h"
#include "xetex-nativeload.h"

namespace qx {

// Puts fonts, the font manager and text shaping behind plain functions on opaque handles. A layout
// engine ties one font instance to a script, language, feature list and style factors, and owns a
// HarfBuzz buffer that is reused for each run of text. layoutChars fills that buffer, and
// getGlyphs, getGlyphAdvances and getGlyphPositions read it, so they must be called before the
// same engine lays out anything else. Graphite line breaking keeps its state in file-level
// variables, so one paragraph is broken at a time: initGraphiteBreaking first, then
// findNextGraphiteBreak until it returns -1.
struct XeTeXLayoutEngine_rec {
    // Owned: deleted with the engine, except through deleteLayoutEngineKeepingFont.
    XeTeXFontInst* font;
    PlatformFontRef fontRef;
    hb_tag_t script;
    hb_language_t language;
    // Stored as passed in, not copied; the engine frees the array only when lists_given is set.
    hb_feature_t* features;
    char** shaper_list;
    bool shaper_list_owned;  // made by layoutChars, freed with the engine
    bool lists_given;        // the features and shaper list were handed over at creation
    // Heap copy of the name of the shaper that ran last, null until the first layoutChars.
    char* used_shaper;
    int nFeatures;
    uint32_t rgbValue;
    // Horizontal stretch, applied in this code to positions and metrics after shaping; 1 changes
    // nothing.
    float extend;
    float slant;
    float embolden;
    hb_buffer_t* hbBuffer;
};

namespace {

// XeTeXFont is only an opaque handle for an XeTeXFontInst pointer; this and the casts in
// createFont and getFont must stay in step.
XeTeXFontInst* inst(XeTeXFont font) { return reinterpret_cast<XeTeXFontInst*>(font); }

// Graphite line-breaking state of the paragraph being broken.
gr_segment* grSegment = nullptr;
gr_font* grFont = nullptr;  // the font the segment was made with, kept as long as it
const gr_slot* grPrevSlot = nullptr;
// Length given to initGraphiteBreaking, reported as the final break once no other is left.
int grTextLen = 0;

// Backing store for the pointer that ttxl_platfont_get_desc returns.
std::string platfont_desc;

// The segment was built with the font, so it is destroyed first. Clearing the pointers lets this
// run again with nothing to release.
void forget_graphite_segment() {
    if (grSegment != nullptr) gr_seg_destroy(grSegment);
    if (grFont != nullptr) gr_font_destroy(grFont);
    grSegment = nullptr;
    grFont = nullptr;
    grPrevSlot = nullptr;
    grTextLen = 0;
}

}  // namespace

// ---- Fonts ----

XeTeXFont createFont(PlatformFontRef fontRef, int32_t pointSize) {
    int status = 0;
    // pointSize is in scaled points, 65536 to the point: 655360 becomes 10.0.
    auto* font = new XeTeXFontInst_FC(fontRef, static_cast<float>(pointSize / 65536.0), status);
    if (status != 0) {
        delete font;
        return nullptr;
    }
    return reinterpret_cast<XeTeXFont>(font);
}

XeTeXFont createFontFromFile(const char* filename, int index, int32_t pointSize) {
    int status = 0;
    auto* font = new XeTeXFontInst(filename, index, static_cast<float>(pointSize / 65536.0), status);
    // A constructor reports failure only through status, so the half-made object is deleted here
    // and the caller sees null.
    if (status != 0) {
        delete font;
        return nullptr;
    }
    return reinterpret_cast<XeTeXFont>(font);
}

void deleteFont(XeTeXFont font) { delete inst(font); }

void setFontLayoutDir(XeTeXFont font, int vertical) { inst(font)->setLayoutDirVertical(vertical != 0); }

void* getFontTablePtr(XeTeXFont font, uint32_t tableTag) { return inst(font)->getFontTable(tableTag); }

int32_t getSlant(XeTeXFont font) {
    float italAngle = inst(font)->getItalicAngle();
    // The italic angle is in degrees and negative for a right-leaning face, hence the -180. An
    // angle of -12 gives tan 12° = 0.21256, which is 13930 in 16.16.
    return static_cast<int32_t>(std::tan(italAngle * M_PI / -180.0) * 65536.0 + 0.5);
}

unsigned int countGlyphs(XeTeXFont font) { return inst(font)->getNumGlyphs(); }

float getGlyphWidth(XeTeXFont font, uint32_t gid) { return inst(font)->getGlyphWidth(gid); }

const char* getGlyphName(XeTeXFont font, uint16_t gid, int* len) { return inst(font)->getGlyphName(gid, *len); }

float ttxl_font_units_to_points(XeTeXFont font, float units) { return inst(font)->unitsToPoints(units); }

float ttxl_font_points_to_units(XeTeXFont font, float points) { return inst(font)->pointsToUnits(points); }

float ttxl_font_get_point_size(XeTeXFont font) { return inst(font)->getPointSize(); }

// ---- Font manager ----

PlatformFontRef findFontByName(const char* name, char* var, double size) {
    return XeTeXFontMgr::GetFontManager()->findFont(name, var, size);
}

char getReqEngine() {
    // Called for its effect, not its result: the manager is obtained before its static setting is
    // touched.
    XeTeXFontMgr::GetFontManager();
    return XeTeXFontMgr::sReqEngine;
}

void setReqEngine(char reqEngine) {
    XeTeXFontMgr::GetFontManager();
    XeTeXFontMgr::sReqEngine = reqEngine;
}

const char* getFullName(PlatformFontRef fontRef) { return XeTeXFontMgr::GetFontManager()->getFullName(fontRef); }

double getDesignSize(XeTeXFont font) { return XeTeXFontMgr::GetFontManager()->getDesignSize(inst(font)); }

const char* ttxl_platfont_get_desc(PlatformFontRef fontRef) {
    // The text is kept in a file-level string, so the returned pointer holds only until the next
    // call.
    platfont_desc = XeTeXFontMgr::GetFontManager()->getPlatformFontDesc(fontRef);
    return platfont_desc.c_str();
}

void terminate_font_manager() { XeTeXFontMgr::Terminate(); }

void destroy_font_manager() {
    XeTeXFontMgr::Destroy();
    // The Graphite state refers to fonts that go away with the run.
    forget_graphite_segment();
    forget_linebreak_iterator();
}

// ---- Layout engines ----

XeTeXLayoutEngine createLayoutEngine(PlatformFontRef fontRef, XeTeXFont font, hb_tag_t script, char* language,
                                     hb_feature_t* features, int nFeatures, char** shapers, uint32_t rgbValue,
                                     float extend, float slant, float embolden) {
    auto* result = new XeTeXLayoutEngine_rec;
    result->fontRef = fontRef;
    // The engine takes over the font: deleteLayoutEngine deletes it, so the caller must not delete
    // it as well.
    result->font = inst(font);
    result->script = script;
    // Only the pointers are kept. The feature and shaper arrays must outlive the engine unless
    // giveListsToLayoutEngine hands them over.
    result->features = features;
    result->shaper_list = shapers;
    result->shaper_list_owned = false;
    result->lists_given = false;
    result->used_shaper = nullptr;
    result->nFeatures = nFeatures;
    result->rgbValue = rgbValue;
    result->extend = extend;
    result->slant = slant;
    result->embolden = embolden;
    result->hbBuffer = hb_buffer_create();
    // A Graphite request names its language as a language; otherwise it is an
    // OpenType language-system tag.
    if (XeTeXFontMgr::sReqEngine == 'G') {
        result->language = hb_language_from_string(language, -1);
    } else {
        result->language = hb_ot_tag_to_language(hb_tag_from_string(language, -1));
    }
    // The string is taken over and must come from malloc. HarfBuzz languages do not point into the
    // text they were made from, so it can go now.
    std::free(language);
    return result;
}

void deleteLayoutEngine(XeTeXLayoutEngine engine) {
    hb_buffer_destroy(engine->hbBuffer);
    delete engine->font;
    std::free(engine->used_shaper);
    // Only the array goes: the entry layoutChars put in it is a string literal and must not be
    // freed.
    if (engine->shaper_list_owned) std::free(engine->shaper_list);
    if (engine->lists_given) {
        std::free(engine->features);
        if (engine->shaper_list != nullptr && !engine->shaper_list_owned) {
            // The list handed over ends with a null pointer, and its strings were allocated one by
            // one.
            for (char** s = engine->shaper_list; *s != nullptr; ++s) std::free(*s);
            std::free(engine->shaper_list);
        }
    }
    delete engine;
}

// After this call the engine frees the feature array, the shaper strings and their array with
// free, so they must be malloc memory that the caller no longer frees.
void giveListsToLayoutEngine(XeTeXLayoutEngine engine) { engine->lists_given = true; }

void deleteLayoutEngineKeepingFont(XeTeXLayoutEngine engine) {
    // Deleting a null pointer does nothing, so the shared teardown runs in full while the font
    // stays with its other holder.
    engine->font = nullptr;
    deleteLayoutEngine(engine);
}

XeTeXFont getFont(XeTeXLayoutEngine engine) { return reinterpret_cast<XeTeXFont>(engine->font); }
PlatformFontRef getFontRef(XeTeXLayoutEngine engine) { return engine->fontRef; }
float getExtendFactor(XeTeXLayoutEngine engine) { return engine->extend; }
float getSlantFactor(XeTeXLayoutEngine engine) { return engine->slant; }
float getEmboldenFactor(XeTeXLayoutEngine engine) { return engine->embolden; }
uint32_t getRgbValue(XeTeXLayoutEngine engine) { return engine->rgbValue; }
float getPointSize(XeTeXLayoutEngine engine) { return engine->font->getPointSize(); }

void getAscentAndDescent(XeTeXLayoutEngine engine, float* ascent, float* descent) {
    *ascent = engine->font->getAscent();
    *descent = engine->font->getDescent();
}

void getCapAndXHeight(XeTeXLayoutEngine engine, float* capheight, float* xheight) {
    *capheight = engine->font->getCapHeight();
    *xheight = engine->font->getXHeight();
}

char* getFontFilename(XeTeXLayoutEngine engine, uint32_t* index) {
    const char* name = engine->font->getFilename(index);
    // The caller gets its own copy and releases it with free.
    return name != nullptr ? strdup(name) : nullptr;
}

int getDefaultDirection(XeTeXLayoutEngine engine) {
    // The script is read from the buffer, so the answer describes the text laid out last: 0xFF
    // after Arabic, 0xFE after Latin.
    hb_script_t script = hb_buffer_get_script(engine->hbBuffer);
    return hb_script_get_horizontal_direction(script) == HB_DIRECTION_RTL ? 0xFF : 0xFE;
}

hb_font_t* ttxl_get_hb_font(XeTeXLayoutEngine engine) { return engine->font->getHbFont(); }

hb_language_t ttxl_get_language(XeTeXLayoutEngine engine) { return engine->language; }

hb_feature_t* ttxl_get_features(XeTeXLayoutEngine engine, int* count) {
    *count = engine->nFeatures;
    // This is the engine's own array, not a copy, so callers must not free it.
    return engine->features;
}

bool usingOpenType(void* engine) {
    auto* e = static_cast<XeTeXLayoutEngine>(engine);
    // Before the first layout no shaper name is known, and the engine counts as OpenType;
    // usingGraphite is then false.
    return e->used_shaper == nullptr || std::strcmp("ot", e->used_shaper) == 0;
}

bool usingGraphite(void* engine) {
    auto* e = static_cast<XeTeXLayoutEngine>(engine);
    return e->used_shaper != nullptr && std::strcmp("graphite2", e->used_shaper) == 0;
}

// ---- Shaping ----

int layoutChars(XeTeXLayoutEngine engine, const uint16_t chars[], int32_t offset, int32_t count, int32_t max,
                bool rightToLeft) {
    hb_font_t* hbFont = engine->font->getHbFont();
    hb_face_t* hbFace = hb_font_get_face(hbFont);
    // A vertical font wins over rightToLeft, which matters only for horizontal text.
    hb_direction_t direction = engine->font->getLayoutDirVertical() ? HB_DIRECTION_TTB
                               : rightToLeft                         ? HB_DIRECTION_RTL
                                                                     : HB_DIRECTION_LTR;
    hb_script_t script = hb_ot_tag_to_script(engine->script);

    // The buffer still holds the glyphs of the previous run, which must go before new text is
    // added.
    hb_buffer_reset(engine->hbBuffer);
    // The whole text of max units is passed, but only count units from offset are shaped; the rest
    // is context, so that Arabic letters, say, join correctly at the edges. With max 10, offset 3
    // and count 4, units 3 to 6 are shaped.
    hb_buffer_add_utf16(engine->hbBuffer, chars, max, static_cast<unsigned>(offset), count);
    hb_buffer_set_direction(engine->hbBuffer, direction);
    hb_buffer_set_script(engine->hbBuffer, script);
    hb_buffer_set_language(engine->hbBuffer, engine->language);
    // Fills in only what is still unset, such as the script when the engine's tag names none. It
    // must come before the properties are read, because the shape plan is chosen by them.
    hb_buffer_guess_segment_properties(engine->hbBuffer);
    hb_segment_properties_t props;
    hb_buffer_get_segment_properties(engine->hbBuffer, &props);

    // The default list is stored in the engine, so it is built once and serves later calls too.
    if (engine->shaper_list == nullptr) {
        // Only HarfBuzz's OpenType shaper, even for a font that also has Graphite tables.
        engine->shaper_list = static_cast<char**>(std::malloc(2 * sizeof(char*)));
        engine->shaper_list[0] = const_cast<char*>("ot");
        engine->shaper_list[1] = nullptr;
        engine->shaper_list_owned = true;
    }

    // HarfBuzz keeps this plan with the face and reuses it for the same properties, features and
    // shapers, which spares the set-up cost on later words.
    hb_shape_plan_t* plan = hb_shape_plan_create_cached(hbFace, &props, engine->features,
                                                        static_cast<unsigned>(engine->nFeatures), engine->shaper_list);
    hb_bool_t res = hb_shape_plan_execute(plan, hbFont, engine->hbBuffer, engine->features,
                                          static_cast<unsigned>(engine->nFeatures));
    // The old name is dropped before the outcome is known, because the shaper can change from one
    // run to the next.
    std::free(engine->used_shaper);
    engine->used_shaper = nullptr;
    if (!res) {
        hb_shape_plan_destroy(plan);
        // When the listed shapers fail, a null list lets HarfBuzz choose among all it has. Only if
        // that fails too does the run abort.
        plan = hb_shape_plan_create(hbFace, &props, engine->features, static_cast<unsigned>(engine->nFeatures),
                                    nullptr);
        res = hb_shape_plan_execute(plan, hbFont, engine->hbBuffer, engine->features,
                                    static_cast<unsigned>(engine->nFeatures));
        if (!res) _tt_abort("all shapers failed");
    }
    // The engine keeps its own copy, which the next layout or the engine's deletion frees.
    engine->used_shaper = strdup(hb_shape_plan_get_shaper(plan));
    hb_buffer_set_content_type(engine->hbBuffer, HB_BUFFER_CONTENT_TYPE_GLYPHS);
    hb_shape_plan_destroy(plan);
    // This is the number of glyphs, which can differ from count: a ligature makes it smaller, a
    // decomposition larger. Callers size their arrays by it.
    return static_cast<int>(hb_buffer_get_length(engine->hbBuffer));
}

void getGlyphs(XeTeXLayoutEngine engine, uint32_t glyphs[]) {
    unsigned int count = 0;
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(engine->hbBuffer, &count);
    // After shaping, HarfBuzz's codepoint field holds a glyph id and no longer a character.
    for (unsigned int i = 0; i < count; ++i) glyphs[i] = info[i].codepoint;
}

void getGlyphAdvances(XeTeXLayoutEngine engine, float advances[]) {
    unsigned int count = 0;
    hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(engine->hbBuffer, &count);
    bool vertical = engine->font->getLayoutDirVertical();
    for (unsigned int i = 0; i < count; ++i) {
        // Advances run along the layout direction and are not scaled by extend, unlike the
        // positions below.
        advances[i] = engine->font->unitsToPoints(vertical ? pos[i].y_advance : pos[i].x_advance);
    }
}

void getGlyphPositions(XeTeXLayoutEngine engine, float positions[]) {
    // Writes one x, y pair per glyph and a last pair for the pen after the final glyph, so
    // positions needs 2 × (count + 1) floats: 8 for 3 glyphs.
    unsigned int count = 0;
    hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(engine->hbBuffer, &count);
    XeTeXFontInst* font = engine->font;
    // Running totals in font units, as floats.
    float x = 0;
    // Summing first and converting afterwards applies the conversion once to each total, so its
    // rounding does not build up along the run.
    float y = 0;
    if (font->getLayoutDirVertical()) {
        for (unsigned int i = 0; i < count; ++i) {
            // Vertical text swaps the axes: the distance along the line comes first and is built
            // from the y advances. If the first glyph has a y advance of -1000 units, the second,
            // with no offset, starts at +1000 units.
            positions[2 * i] = -font->unitsToPoints(x + pos[i].y_offset);
            positions[2 * i + 1] = font->unitsToPoints(y - pos[i].x_offset);
            x += pos[i].y_advance;
            y += pos[i].x_advance;
        }
        positions[2 * count] = -font->unitsToPoints(x);
        positions[2 * count + 1] = font->unitsToPoints(y);
    } else {
        for (unsigned int i = 0; i < count; ++i) {
            positions[2 * i] = font->unitsToPoints(x + pos[i].x_offset);
            // HarfBuzz's y axis points up and the output's points down, so a glyph raised by 200
            // units gets a negative second value.
            positions[2 * i + 1] = -font->unitsToPoints(y + pos[i].y_offset);
            x += pos[i].x_advance;
            y += pos[i].y_advance;
        }
        positions[2 * count] = font->unitsToPoints(x);
        positions[2 * count + 1] = -font->unitsToPoints(y);
    }
    if (engine->extend != 1.0f || engine->slant != 0.0f) {
        // The <= takes in the final pen position, so that the end of the run stretches along with
        // the glyphs.
        for (unsigned int i = 0; i <= count; ++i) {
            // With extend 1, slant 0.25 and a glyph at (10, -4), x becomes 10 + 1 = 11: raised
            // glyphs move right. The second coordinate is left as it is.
            positions[2 * i] = positions[2 * i] * engine->extend - positions[2 * i + 1] * engine->slant;
        }
    }
}

// ---- Glyph metrics ----

void getGlyphBounds(XeTeXLayoutEngine engine, uint32_t glyphID, GlyphBBox* bbox) {
    engine->font->getGlyphBounds(static_cast<uint16_t>(glyphID), bbox);
    // Only the horizontal edges scale. With extend 1.5, edges at 2 and 10 move to 3 and 15.
    if (engine->extend != 0.0f) {
        bbox->xMin *= engine->extend;
        bbox->xMax *= engine->extend;
    }
}

float getGlyphWidthFromEngine(XeTeXLayoutEngine engine, uint32_t glyphID) {
    return engine->extend * engine->font->getGlyphWidth(glyphID);
}

void getGlyphHeightDepth(XeTeXLayoutEngine engine, uint32_t glyphID, float* height, float* depth) {
    // Extend is purely horizontal, so heights and depths pass through unscaled.
    engine->font->getGlyphHeightDepth(static_cast<uint16_t>(glyphID), height, depth);
}

void getGlyphSidebearings(XeTeXLayoutEngine engine, uint32_t glyphID, float* lsb, float* rsb) {
    engine->font->getGlyphSidebearings(static_cast<uint16_t>(glyphID), lsb, rsb);
    if (engine->extend != 0.0f) {
        *lsb *= engine->extend;
        *rsb *= engine->extend;
    }
}

float getGlyphItalCorr(XeTeXLayoutEngine engine, uint32_t glyphID) {
    return engine->extend * engine->font->getGlyphItalCorr(static_cast<uint16_t>(glyphID));
}

uint32_t mapCharToGlyph(XeTeXLayoutEngine engine, uint32_t charCode) {
    return engine->font->mapCharToGlyph(static_cast<int32_t>(charCode));
}

int getFontCharRange(XeTeXLayoutEngine engine, int reqFirst) {
    // A nonzero reqFirst asks for the first character code, zero for the last.
    return static_cast<int>(reqFirst != 0 ? engine->font->getFirstCharCode() : engine->font->getLastCharCode());
}

int mapGlyphToIndex(XeTeXLayoutEngine engine, const char* glyphName) {
    return engine->font->mapGlyphToIndex(glyphName);
}

// ---- Graphite line breaking ----

bool initGraphiteBreaking(XeTeXLayoutEngine engine, const uint16_t* txtPtr, int txtLen) {
    hb_face_t* hbFace = hb_font_get_face(engine->font->getHbFont());
    gr_face* grFace = hb_graphite2_face_get_gr_face(hbFace);
    // The HarfBuzz font's point size is never set, so this size is 0 and graphite2
    // makes no font: Graphite breaking does not start, and the caller breaks with
    // ICU as TeX Live's xetex does.
    gr_font* newFont = grFace != nullptr ? gr_make_font(hb_font_get_ptem(engine->font->getHbFont()), grFace) : nullptr;
    // This return comes before the old state is dropped, so after false the caller must not go on
    // to ask for breaks.
    if (grFace == nullptr || newFont == nullptr) return false;

    // Frees the previous paragraph's segment and font before their pointers are overwritten.
    forget_graphite_segment();
    grFont = newFont;

    const char* lang_text = hb_language_to_string(engine->language);
    uint32_t lang_tag = lang_text != nullptr ? hb_tag_from_string(lang_text, static_cast<int>(std::strlen(lang_text))) : 0;
    gr_feature_val* grFeatures = gr_face_featureval_for_lang(grFace, lang_tag);
    for (int i = 0; i < engine->nFeatures; ++i) {
        // The engine's features are laid over the language's defaults; a tag that the face does
        // not know is skipped.
        const gr_feature_ref* fref = gr_face_find_fref(grFace, engine->features[i].tag);
        if (fref != nullptr) gr_fref_set_feature_value(fref, static_cast<uint16_t>(engine->features[i].value), grFeatures);
    }

    grSegment = gr_make_seg(grFont, grFace, engine->script, grFeatures, gr_utf16, txtPtr,
                            static_cast<size_t>(txtLen), 0);
    // If no segment could be made the slot stays null, and findNextGraphiteBreak returns -1 at
    // once even though this function returns true.
    grPrevSlot = grSegment != nullptr ? gr_seg_first_slot(grSegment) : nullptr;
    grTextLen = txtLen;
    // The values serve only to build the segment and are released whether or not that worked.
    gr_featureval_destroy(grFeatures);
    return true;
}

int findNextGraphiteBreak() {
    // Nothing to walk: either no segment exists, or the last break fell after the final slot and
    // left this pointer null.
    if (grSegment == nullptr || grPrevSlot == nullptr) return -1;
    // The walk has reached the end, and the text length was normally its last answer.
    if (grPrevSlot == gr_seg_last_slot(grSegment)) return -1;
    int ret = -1;
    const gr_slot* s;
    for (s = gr_slot_next_in_segment(grPrevSlot); s != nullptr; s = gr_slot_next_in_segment(s)) {
        const gr_char_info* ci = gr_seg_cinfo(grSegment, gr_slot_index(s));
        // Graphite gives a negative weight to a break before the character and a positive one to a
        // break after it. The tests below accept word-level or easier breaks and pass over those
        // inside words.
        int bw = gr_cinfo_break_weight(ci);
        if (bw < gr_breakNone && bw >= gr_breakBeforeWord) {
            grPrevSlot = s;
            // A break before a character lies at its own offset: base 4 gives 4. The next search
            // starts after this slot, so the same break is not reported twice.
            ret = static_cast<int>(gr_cinfo_base(ci));
        } else if (bw > gr_breakNone && bw <= gr_breakWord) {
            // A break after a character lies one further on: base 4 gives 5. Past the last slot
            // this pointer becomes null, which ends the next call with -1.
            grPrevSlot = gr_slot_next_in_segment(s);
            ret = static_cast<int>(gr_cinfo_base(ci)) + 1;
        }
        if (ret != -1) break;
    }
    // With no break left, the end of the text is reported, and parking on the last slot makes the
    // following call return -1.
    if (ret == -1) {
        grPrevSlot = gr_seg_last_slot(grSegment);
        ret = grTextLen;
    }
    return ret;
}

void release_font_engine(void* engine, int32_t font_area) {
    // No AAT fonts on this platform: every native font's engine is a layout engine.
    if (font_area == otgr_font_flag || font_area == aat_font_flag) {
        deleteLayoutEngine(static_cast<XeTeXLayoutEngine>(engine));
    }
}

}  // namespace qx
