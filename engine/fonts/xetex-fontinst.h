// Font instance: one face of one font file at one point size, as the native-font
// code sees it. The whole file is held in memory (read through the host bridge, so
// under the preview driver the bytes come over the channel), with a FreeType face
// over those bytes and a HarfBuzz font whose callbacks answer from that face.
//
// State: an instance is either loaded (status untouched by its constructor) or
// failed (status 1; the owner deletes it at once). Nothing changes after loading
// but the vertical flag. The FreeType library handle and the HarfBuzz function
// table are process-wide, made on first need and never released; the engine is
// single-threaded, and a fork snapshot inherits them as they are.
//
// Metrics are in TeX points as floats: font units × point size ÷ units per em,
// computed in single precision.
#pragma once

#include <cstdint>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <fontconfig/fontconfig.h>
#include <hb.h>

namespace qx {

// On this platform a system face is named by its fontconfig pattern (holding the
// file and the face index); the font manager keeps one reference to each.
using PlatformFontRef = FcPattern*;

struct GlyphBBox {
    float xMin;
    float yMin;
    float xMax;
    float yMax;
};

class XeTeXFontInst {
public:
    // A null path leaves the instance uninitialised (a subclass initialises it).
    XeTeXFontInst(const char* path, int index, float pointSize, int& status);
    virtual ~XeTeXFontInst();
    XeTeXFontInst(const XeTeXFontInst&) = delete;
    XeTeXFontInst& operator=(const XeTeXFontInst&) = delete;

    // Loads face `index` of the file; sets status to 1 when it cannot be used.
    void initialize(const char* path, int index, int& status);

    void setLayoutDirVertical(bool vertical) { m_vertical = vertical; }
    bool getLayoutDirVertical() const { return m_vertical; }

    // A new copy of the sfnt table with that tag (the caller frees it), or null.
    void* getFontTable(uint32_t tag) const;
    // FreeType's parsed table of that kind, owned by the face, or null.
    void* getFontTable(FT_Sfnt_Tag tag) const;

    const char* getFilename(uint32_t* index) const {
        *index = m_index;
        return m_filename;
    }
    hb_font_t* getHbFont() const { return m_hbFont; }
    FT_Face getFTFace() const { return m_ftFace; }

    float getPointSize() const { return m_pointSize; }
    uint16_t getUnitsPerEM() const { return m_unitsPerEM; }
    float getAscent() const { return m_ascent; }
    float getDescent() const { return m_descent; }
    float getCapHeight() const { return m_capHeight; }
    float getXHeight() const { return m_xHeight; }
    float getItalicAngle() const { return m_italicAngle; }

    uint16_t mapCharToGlyph(int32_t ch) const;
    uint16_t mapGlyphToIndex(const char* glyphName) const;
    uint16_t getNumGlyphs() const;
    float getGlyphWidth(uint32_t gid) const;
    void getGlyphBounds(uint16_t gid, GlyphBBox* bbox) const;
    void getGlyphHeightDepth(uint16_t gid, float* height, float* depth) const;
    void getGlyphSidebearings(uint16_t gid, float* lsb, float* rsb) const;
    float getGlyphItalCorr(uint16_t gid) const;
    // The glyph's name in one process-wide buffer (replaced by the next call), or
    // null with len 0 when the face has no glyph names.
    const char* getGlyphName(uint16_t gid, int& len) const;
    uint32_t getFirstCharCode() const;
    uint32_t getLastCharCode() const;

    // In single precision throughout, as TeX Live's xetex computes them: its
    // depths and heights differ from a double-precision product by one scaled
    // point now and then.
    float unitsToPoints(float units) const { return (units * m_pointSize) / m_unitsPerEM; }
    float pointsToUnits(float points) const { return (points * m_unitsPerEM) / m_pointSize; }

protected:
    uint16_t m_unitsPerEM = 0;
    float m_pointSize;
    float m_ascent = 0;
    float m_descent = 0;
    float m_capHeight = 0;
    float m_xHeight = 0;
    float m_italicAngle = 0;
    bool m_vertical = false;
    char* m_filename = nullptr;
    uint32_t m_index = 0;
    FT_Face m_ftFace = nullptr;
    FT_Byte* m_backingData = nullptr;   // the font file
    FT_Byte* m_backingData2 = nullptr;  // the AFM file attached to a Type 1 face
    hb_font_t* m_hbFont = nullptr;
};

// A face chosen by the font manager: the pattern gives the file and face index,
// then it behaves exactly like the base class.
class XeTeXFontInst_FC : public XeTeXFontInst {
public:
    XeTeXFontInst_FC(PlatformFontRef descriptor, float pointSize, int& status);
    ~XeTeXFontInst_FC() override;

private:
    void initialize(int& status);
    PlatformFontRef m_descriptor;
};

// The file of a system face and its index within the file (a new string owned by
// the caller), or null when the pattern names no file.
char* getFileNameFromPattern(PlatformFontRef pattern, uint32_t* index);

// The process-wide FreeType library, made on first need; a failure stops the run
// with `message` (which takes the FreeType error number).
FT_Library freetype_library(const char* message);

}  // namespace qx
