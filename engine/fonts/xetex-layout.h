// Layout interface: the flat functions through which the engine reaches native
// fonts. A font handle (XeTeXFont) is a font instance; a layout engine
// (XeTeXLayoutEngine) is one loaded OpenType or Graphite font with the script,
// language, features, shaper list, colour and extend/slant/embolden factors its
// name chose, and the HarfBuzz buffer of its last shaped run.
//
// State: a layout engine is made when a native font loads and lives until the
// font is released; its buffer's content is valid from one layoutChars to the
// next on the same engine. The Graphite line-breaking state is one per process
// (one paragraph at a time: initGraphiteBreaking replaces it, breaks are read in
// order). All positions are points, y growing downwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include <hb.h>

#include "xetex-core.h"
#include "xetex-fontinst.h"

namespace qx {

struct XeTeXFont_rec;
using XeTeXFont = XeTeXFont_rec*;
struct XeTeXLayoutEngine_rec;
using XeTeXLayoutEngine = XeTeXLayoutEngine_rec*;

// ---- Fonts (size: 16.16 points) ----
XeTeXFont createFont(PlatformFontRef fontRef, int32_t pointSize);
XeTeXFont createFontFromFile(const char* filename, int index, int32_t pointSize);
void deleteFont(XeTeXFont font);
void setFontLayoutDir(XeTeXFont font, int vertical);
void* getFontTablePtr(XeTeXFont font, uint32_t tableTag);
int32_t getSlant(XeTeXFont font);
unsigned int countGlyphs(XeTeXFont font);
float getGlyphWidth(XeTeXFont font, uint32_t gid);
const char* getGlyphName(XeTeXFont font, uint16_t gid, int* len);
float ttxl_font_units_to_points(XeTeXFont font, float units);
float ttxl_font_points_to_units(XeTeXFont font, float points);
float ttxl_font_get_point_size(XeTeXFont font);

// ---- Font manager ----
PlatformFontRef findFontByName(const char* name, char* var, double size);
char getReqEngine();
void setReqEngine(char reqEngine);
const char* getFullName(PlatformFontRef fontRef);
double getDesignSize(XeTeXFont font);
const char* ttxl_platfont_get_desc(PlatformFontRef fontRef);
void terminate_font_manager();
void destroy_font_manager();

// ---- Layout engines ----
XeTeXLayoutEngine createLayoutEngine(PlatformFontRef fontRef, XeTeXFont font, hb_tag_t script, char* language,
                                     hb_feature_t* features, int nFeatures, char** shapers, uint32_t rgbValue,
                                     float extend, float slant, float embolden);
void deleteLayoutEngine(XeTeXLayoutEngine engine);
// Makes the engine the owner of the feature array and the shaper list (each name
// and the array, all from malloc) it was created with: deleteLayoutEngine frees
// them. Without it they stay the caller's.
void giveListsToLayoutEngine(XeTeXLayoutEngine engine);
// Deletes an engine made only to look feature names up, leaving its font instance
// to the engine that is made after it.
void deleteLayoutEngineKeepingFont(XeTeXLayoutEngine engine);
XeTeXFont getFont(XeTeXLayoutEngine engine);
PlatformFontRef getFontRef(XeTeXLayoutEngine engine);
float getExtendFactor(XeTeXLayoutEngine engine);
float getSlantFactor(XeTeXLayoutEngine engine);
float getEmboldenFactor(XeTeXLayoutEngine engine);
uint32_t getRgbValue(XeTeXLayoutEngine engine);
float getPointSize(XeTeXLayoutEngine engine);
void getAscentAndDescent(XeTeXLayoutEngine engine, float* ascent, float* descent);
void getCapAndXHeight(XeTeXLayoutEngine engine, float* capheight, float* xheight);
// A new copy of the file name (the caller frees it) and the face index.
char* getFontFilename(XeTeXLayoutEngine engine, uint32_t* index);
int getDefaultDirection(XeTeXLayoutEngine engine);
hb_font_t* ttxl_get_hb_font(XeTeXLayoutEngine engine);
hb_language_t ttxl_get_language(XeTeXLayoutEngine engine);
hb_feature_t* ttxl_get_features(XeTeXLayoutEngine engine, int* count);
bool usingOpenType(void* engine);
bool usingGraphite(void* engine);

// ---- Shaping ----
int layoutChars(XeTeXLayoutEngine engine, const uint16_t chars[], int32_t offset, int32_t count, int32_t max,
                bool rightToLeft);
void getGlyphs(XeTeXLayoutEngine engine, uint32_t glyphs[]);
void getGlyphAdvances(XeTeXLayoutEngine engine, float advances[]);
// count + 1 (x, y) pairs: each glyph's position, then the pen after the run.
void getGlyphPositions(XeTeXLayoutEngine engine, float positions[]);

// ---- Glyph metrics through an engine ----
void getGlyphBounds(XeTeXLayoutEngine engine, uint32_t glyphID, GlyphBBox* bbox);
float getGlyphWidthFromEngine(XeTeXLayoutEngine engine, uint32_t glyphID);
void getGlyphHeightDepth(XeTeXLayoutEngine engine, uint32_t glyphID, float* height, float* depth);
void getGlyphSidebearings(XeTeXLayoutEngine engine, uint32_t glyphID, float* lsb, float* rsb);
float getGlyphItalCorr(XeTeXLayoutEngine engine, uint32_t glyphID);
uint32_t mapCharToGlyph(XeTeXLayoutEngine engine, uint32_t charCode);
int getFontCharRange(XeTeXLayoutEngine engine, int reqFirst);
int mapGlyphToIndex(XeTeXLayoutEngine engine, const char* glyphName);

// ---- Graphite line breaking ----
bool initGraphiteBreaking(XeTeXLayoutEngine engine, const uint16_t* txtPtr, int txtLen);
int findNextGraphiteBreak();

// Releases a font's engine handle by its kind (font_area).
void release_font_engine(void* engine, int32_t font_area);

}  // namespace qx
