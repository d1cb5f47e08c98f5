// Font instance: a face read whole through the host bridge, FreeType over the
// bytes, HarfBuzz over FreeType.
#include "xetex-fontinst.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include FT_GLYPH_H
#include FT_ADVANCES_H
#include FT_TRUETYPE_TAGS_H

#include "bridge_input.h"
#include "bridge_output.h"
#include "qvcommon/file_kinds.h"

namespace qx {

namespace fk = qv::file_kinds;

// The kind of a Type 1 font's metrics file (the common table has no name for it).
constexpr int32_t kAfm = 4;

namespace {

// Loads a font file into memory and answers metric and glyph questions about it, both directly and
// through HarfBuzz. Loading opens the file through the host bridge, builds a FreeType face over
// the bytes, then a HarfBuzz font whose callbacks get that face as their data. Callbacks answer in
// unscaled font units, while the instance's own metric methods convert to points. The face reads
// from the instance's buffers, so these have to live as long as it does. The subclass for system
// fonts takes path and face index from a fontconfig pattern and then follows the same route.
FT_Library gFreeTypeLibrary = nullptr;
// One callback table serves the instances together, since what differs between them, the face,
// arrives as the font data.
hb_font_funcs_t* gHbFontFuncs = nullptr;

// Reads the whole of an opened input, closed afterwards; a short read stops the run.
FT_Byte* read_whole(input_handle* handle, size_t* size, const char* failure) {
    *size = ttstub_input_get_size(handle);
    // An empty file still asks for one byte, because malloc(0) may return null and would look like
    // a lack of memory.
    auto* bytes = static_cast<FT_Byte*>(std::malloc(*size > 0 ? *size : 1));
    if (bytes == nullptr) _tt_abort("%s", failure);
    ssize_t got = ttstub_input_read(handle, reinterpret_cast<char*>(bytes), *size);
    if (got < 0 || static_cast<size_t>(got) != *size) _tt_abort("%s", failure);
    ttstub_input_close(handle);
    return bytes;
}

// The metrics file of a Type 1 font: its .pfa/.pfb extension (any case) becomes
// .afm; any other name is asked for unchanged.
std::string afm_name_for(const char* path) {
    // The directory is dropped, so the metrics file is asked for by bare name: fonts/cmr10.pfb
    // becomes cmr10.afm.
    const char* base = std::strrchr(path, '/');
    std::string name = base != nullptr ? base + 1 : path;
    size_t dot = name.rfind('.');
    // The length counts the dot: in cmr10.pfb the dot is at 5 of 9 characters, which leaves 4.
    // This test also keeps the two index reads inside the string.
    if (dot != std::string::npos && name.size() - dot == 4 && (name[dot + 2] == 'f' || name[dot + 2] == 'F') &&
        (name[dot + 1] == 'p' || name[dot + 1] == 'P')) {
        name.replace(dot, 4, ".afm");
    }
    return name;
}

// ---- HarfBuzz callbacks: font data is the FreeType face; answers in font units ----

hb_bool_t get_nominal_glyph(hb_font_t*, void* data, hb_codepoint_t ch, hb_codepoint_t* glyph, void*) {
    *glyph = FT_Get_Char_Index(static_cast<FT_Face>(data), ch);
    return *glyph != 0;
}

hb_bool_t get_variation_glyph(hb_font_t*, void* data, hb_codepoint_t ch, hb_codepoint_t vs, hb_codepoint_t* glyph,
                              void*) {
    *glyph = FT_Face_GetCharVariantIndex(static_cast<FT_Face>(data), ch, vs);
    return *glyph != 0;
}

// With FT_LOAD_NO_SCALE the advance comes back in plain font units, not as a 16.16 value, so it
// needs no shift. A glyph that cannot be read counts as 0 wide.
FT_Fixed unscaled_advance(FT_Face face, hb_codepoint_t gid, bool vertical) {
    FT_Fixed advance = 0;
    FT_Int32 flags = FT_LOAD_NO_SCALE | (vertical ? FT_LOAD_VERTICAL_LAYOUT : 0);
    if (FT_Get_Advance(face, gid, flags, &advance) != 0) return 0;
    return advance;
}

hb_position_t get_glyph_h_advance(hb_font_t*, void* data, hb_codepoint_t gid, void*) {
    return static_cast<hb_position_t>(unscaled_advance(static_cast<FT_Face>(data), gid, false));
}

hb_position_t get_glyph_v_advance(hb_font_t*, void* data, hb_codepoint_t gid, void*) {
    // FreeType counts a vertical advance as positive going down, while HarfBuzz's y axis points
    // up; 1000 becomes -1000.
    return static_cast<hb_position_t>(-unscaled_advance(static_cast<FT_Face>(data), gid, true));
}

hb_bool_t get_glyph_origin(hb_font_t*, void*, hb_codepoint_t, hb_position_t*, hb_position_t*, void*) {
    // The origin stays at (0, 0) in both directions.
    return true;
}

hb_position_t get_glyph_h_kerning(hb_font_t*, void* data, hb_codepoint_t left, hb_codepoint_t right, void*) {
    FT_Vector kerning;
    // For an sfnt face the pairs come from its kern table, for a Type 1 face from the AFM file
    // attached in initialize.
    if (FT_Get_Kerning(static_cast<FT_Face>(data), left, right, FT_KERNING_UNSCALED, &kerning) != 0) return 0;
    return static_cast<hb_position_t>(kerning.x);
}

hb_bool_t get_glyph_extents(hb_font_t*, void* data, hb_codepoint_t gid, hb_glyph_extents_t* extents, void*) {
    auto face = static_cast<FT_Face>(data);
    if (FT_Load_Glyph(face, gid, FT_LOAD_NO_SCALE) != 0) return false;
    extents->x_bearing = static_cast<hb_position_t>(face->glyph->metrics.horiBearingX);
    extents->y_bearing = static_cast<hb_position_t>(face->glyph->metrics.horiBearingY);
    extents->width = static_cast<hb_position_t>(face->glyph->metrics.width);
    // HarfBuzz measures height from the top edge downwards, hence the sign: a top at 700 and a
    // height of 900 give -900 and a bottom edge at -200.
    extents->height = static_cast<hb_position_t>(-face->glyph->metrics.height);
    return true;
}

hb_bool_t get_glyph_contour_point(hb_font_t*, void* data, hb_codepoint_t gid, unsigned int point, hb_position_t* x,
                                  hb_position_t* y, void*) {
    auto face = static_cast<FT_Face>(data);
    if (FT_Load_Glyph(face, gid, FT_LOAD_NO_SCALE) != 0) return false;
    if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return false;
    // The point number comes from the font's layout data, for instance an anchor tied to a contour
    // point, so it may lie past the outline.
    if (point >= static_cast<unsigned>(face->glyph->outline.n_points)) return false;
    *x = static_cast<hb_position_t>(face->glyph->outline.points[point].x);
    *y = static_cast<hb_position_t>(face->glyph->outline.points[point].y);
    return true;
}

hb_bool_t get_glyph_name(hb_font_t*, void* data, hb_codepoint_t gid, char* name, unsigned int size, void*) {
    FT_Error error = FT_Get_Glyph_Name(static_cast<FT_Face>(data), gid, name, size);
    // The buffer is looked at only if it has room for a byte; an empty name counts as no name.
    return error == 0 && (size == 0 || name[0] != '\0');
}

hb_font_funcs_t* font_funcs() {
    if (gHbFontFuncs != nullptr) return gHbFontFuncs;
    hb_font_funcs_t* funcs = hb_font_funcs_create();
    hb_font_funcs_set_nominal_glyph_func(funcs, get_nominal_glyph, nullptr, nullptr);
    hb_font_funcs_set_variation_glyph_func(funcs, get_variation_glyph, nullptr, nullptr);
    hb_font_funcs_set_glyph_h_advance_func(funcs, get_glyph_h_advance, nullptr, nullptr);
    hb_font_funcs_set_glyph_v_advance_func(funcs, get_glyph_v_advance, nullptr, nullptr);
    hb_font_funcs_set_glyph_h_origin_func(funcs, get_glyph_origin, nullptr, nullptr);
    hb_font_funcs_set_glyph_v_origin_func(funcs, get_glyph_origin, nullptr, nullptr);
    hb_font_funcs_set_glyph_h_kerning_func(funcs, get_glyph_h_kerning, nullptr, nullptr);
    // No vertical kerning: HarfBuzz's own default of 0 is the answer.
    hb_font_funcs_set_glyph_extents_func(funcs, get_glyph_extents, nullptr, nullptr);
    hb_font_funcs_set_glyph_contour_point_func(funcs, get_glyph_contour_point, nullptr, nullptr);
    hb_font_funcs_set_glyph_name_func(funcs, get_glyph_name, nullptr, nullptr);
    // The table is shared, so it is frozen before it is published; HarfBuzz ignores later attempts
    // to change it.
    hb_font_funcs_make_immutable(funcs);
    gHbFontFuncs = funcs;
    return funcs;
}

// Reads one table of the face into a new buffer, or null.
FT_Byte* load_table(FT_Face face, uint32_t tag, FT_ULong* length) {
    *length = 0;
    // With a null buffer FreeType just reports the table's length; the second call below fills a
    // buffer of that size.
    if (FT_Load_Sfnt_Table(face, tag, 0, nullptr, length) != 0) return nullptr;
    auto* table = static_cast<FT_Byte*>(std::malloc(*length > 0 ? *length : 1));
    if (table == nullptr) return nullptr;
    if (FT_Load_Sfnt_Table(face, tag, 0, table, length) != 0) {
        std::free(table);
        return nullptr;
    }
    return table;
}

// HarfBuzz calls this when it first needs a table. The blob takes over the malloc'ed copy and
// frees it with std::free; being private, the copy may be written to. Null stands for a missing
// table, which HarfBuzz treats as empty, so a Type 1 face simply has no layout tables.
hb_blob_t* get_table(hb_face_t*, hb_tag_t tag, void* data) {
    FT_ULong length = 0;
    FT_Byte* table = load_table(static_cast<FT_Face>(data), tag, &length);
    if (table == nullptr) return nullptr;
    return hb_blob_create(reinterpret_cast<const char*>(table), static_cast<unsigned>(length), HB_MEMORY_MODE_WRITABLE,
                          table, std::free);
}

}  // namespace

FT_Library freetype_library(const char* message) {
    if (gFreeTypeLibrary == nullptr) {
        FT_Error error = FT_Init_FreeType(&gFreeTypeLibrary);
        if (error != 0) _tt_abort(message, error);
    }
    return gFreeTypeLibrary;
}

XeTeXFontInst::XeTeXFontInst(const char* path, int index, float pointSize, int& status) : m_pointSize(pointSize) {
    if (path != nullptr) initialize(path, index, status);
}

XeTeXFontInst::~XeTeXFontInst() {
    // The face goes before its bytes, since FT_New_Memory_Face does not copy them. The HarfBuzz
    // font holds the face as plain data without a destroy callback, so releasing it afterwards
    // does not touch the face. Members still null after a failed load are accepted by the calls
    // below.
    if (m_ftFace != nullptr) FT_Done_Face(m_ftFace);
    hb_font_destroy(m_hbFont);
    std::free(m_backingData);
    std::free(m_backingData2);
    std::free(m_filename);
}

void XeTeXFontInst::initialize(const char* path, int index, int& status) {
    FT_Library library = freetype_library("FreeType initialization failed, error %d");

    input_handle* handle = nullptr;
    // The same name is tried as one kind after another and the first hit wins, so an OpenType file
    // is preferred to a Type 1 file of that name.
    for (int32_t kind : {fk::kOpenType, fk::kTrueType, fk::kType1}) {
        handle = ttstub_input_open(path, static_cast<file_kind>(kind), 0);
        if (handle != nullptr) break;
    }
    if (handle == nullptr) {
        status = 1;
        return;
    }
    // The file is named in the XDV as it was found (the distribution's path, with its
    // extension), so a driver reading the XDV opens the same file.
    char found[1025];
    size_t found_length = ttstub_get_last_input_abspath(found, sizeof found);
    // An empty answer, or one that does not fit the buffer, falls back to the path as requested.
    std::string filename = found_length > 0 && found_length < sizeof found ? std::string(found, found_length) : path;
    size_t size = 0;
    m_backingData = read_whole(handle, &size, "failed to read font file");

    if (FT_New_Memory_Face(library, m_backingData, static_cast<FT_Long>(size), index, &m_ftFace) != 0) {
        // Cleared so that the destructor does not release a face that was never made; the bytes
        // already read are freed there.
        m_ftFace = nullptr;
        status = 1;
        return;
    }
    // Faces with nothing but bitmaps are refused, because the metrics here are taken from unscaled
    // outlines.
    if (!FT_IS_SCALABLE(m_ftFace)) {
        status = 1;
        return;
    }

    // A face outside the sfnt format has no kern table of its own, so a matching AFM file is
    // looked for. It is optional: when none is found, or attaching fails, the font loads without
    // the extra metrics.
    if (index == 0 && !FT_IS_SFNT(m_ftFace)) {
        std::string afm = afm_name_for(path);
        if (input_handle* metrics = ttstub_input_open(afm.c_str(), static_cast<file_kind>(kAfm), 0)) {
            size_t afm_size = 0;
            m_backingData2 = read_whole(metrics, &afm_size, "failed to read AFM file");
            FT_Open_Args args{};
            args.flags = FT_OPEN_MEMORY;
            args.memory_base = m_backingData2;
            args.memory_size = static_cast<FT_Long>(afm_size);
            FT_Attach_Stream(m_ftFace, &args);
        }
    }

    m_filename = strdup(filename.c_str());
    m_index = static_cast<uint32_t>(index);
    // Has to be set before the first unitsToPoints, which divides by it. With 1000 units per em at
    // 10 points, an ascender of 800 gives 8.0.
    m_unitsPerEM = m_ftFace->units_per_EM;
    m_ascent = unitsToPoints(m_ftFace->ascender);
    m_descent = unitsToPoints(m_ftFace->descender);
    // The angle is a 16.16 fixed-point number: -786432 stands for -12 degrees. A face without this
    // table keeps the angle 0, and likewise cap height and x-height without the next one.
    if (auto* post = static_cast<TT_Postscript*>(getFontTable(FT_SFNT_POST))) {
        m_italicAngle = static_cast<float>(post->italicAngle / 65536.0);
    }
    if (auto* os2 = static_cast<TT_OS2*>(getFontTable(FT_SFNT_OS2))) {
        m_capHeight = unitsToPoints(os2->sCapHeight);
        m_xHeight = unitsToPoints(os2->sxHeight);
    }

    hb_face_t* hb_face = hb_face_create_for_tables(get_table, m_ftFace, nullptr);
    hb_face_set_index(hb_face, static_cast<unsigned>(index));
    hb_face_set_upem(hb_face, m_unitsPerEM);
    m_hbFont = hb_font_create(hb_face);
    // The font keeps its own reference to the face, so the local one is given up here.
    hb_face_destroy(hb_face);
    hb_font_set_funcs(m_hbFont, font_funcs(), m_ftFace, nullptr);
    // A scale equal to the units per em makes HarfBuzz's positions come out in font units,
    // matching what the callbacks return.
    hb_font_set_scale(m_hbFont, m_unitsPerEM, m_unitsPerEM);
    // A ppem of 0 turns off the device-table corrections meant for particular pixel sizes.
    hb_font_set_ppem(m_hbFont, 0, 0);
}

// The length is not handed back, so a caller has to take sizes from the table's own fields.
void* XeTeXFontInst::getFontTable(uint32_t tag) const {
    FT_ULong length = 0;
    return load_table(m_ftFace, tag, &length);
}

void* XeTeXFontInst::getFontTable(FT_Sfnt_Tag tag) const { return FT_Get_Sfnt_Table(m_ftFace, tag); }

// Glyph 0 means the face's current character map has no entry for ch.
uint16_t XeTeXFontInst::mapCharToGlyph(int32_t ch) const {
    return static_cast<uint16_t>(FT_Get_Char_Index(m_ftFace, static_cast<FT_ULong>(ch)));
}

uint16_t XeTeXFontInst::mapGlyphToIndex(const char* glyphName) const {
    return static_cast<uint16_t>(FT_Get_Name_Index(m_ftFace, glyphName));
}

uint16_t XeTeXFontInst::getNumGlyphs() const { return static_cast<uint16_t>(m_ftFace->num_glyphs); }

float XeTeXFontInst::getGlyphWidth(uint32_t gid) const {
    return unitsToPoints(static_cast<float>(unscaled_advance(m_ftFace, gid, false)));
}

void XeTeXFontInst::getGlyphBounds(uint16_t gid, GlyphBBox* bbox) const {
    // Cleared first, so a glyph that cannot be loaded has an empty box at the origin.
    bbox->xMin = bbox->yMin = bbox->xMax = bbox->yMax = 0.0f;
    if (FT_Load_Glyph(m_ftFace, gid, FT_LOAD_NO_SCALE) != 0) return;
    FT_Glyph glyph;
    if (FT_Get_Glyph(m_ftFace->glyph, &glyph) != 0) return;
    FT_BBox box;
    // This is the control box: it also encloses off-curve points and can be larger than the
    // visible shape. The unscaled mode matches the load above and gives whole font units.
    FT_Glyph_Get_CBox(glyph, FT_GLYPH_BBOX_UNSCALED, &box);
    bbox->xMin = unitsToPoints(static_cast<float>(box.xMin));
    bbox->yMin = unitsToPoints(static_cast<float>(box.yMin));
    bbox->xMax = unitsToPoints(static_cast<float>(box.xMax));
    bbox->yMax = unitsToPoints(static_cast<float>(box.yMax));
    // FT_Get_Glyph made a copy apart from the face's glyph slot, which has to be released here.
    FT_Done_Glyph(glyph);
}

void XeTeXFontInst::getGlyphHeightDepth(uint16_t gid, float* height, float* depth) const {
    GlyphBBox bbox;
    getGlyphBounds(gid, &bbox);
    if (height != nullptr) *height = bbox.yMax;
    // Depth counts downwards from the baseline: a yMin of -2.0 gives 2.0, and a glyph floating at
    // 0.5 gives -0.5.
    if (depth != nullptr) *depth = -bbox.yMin;
}

void XeTeXFontInst::getGlyphSidebearings(uint16_t gid, float* lsb, float* rsb) const {
    float width = getGlyphWidth(gid);
    GlyphBBox bbox;
    getGlyphBounds(gid, &bbox);
    if (lsb != nullptr) *lsb = bbox.xMin;
    // Negative when the shape sticks out past its advance: width 5.0 and xMax 5.4 give -0.4.
    if (rsb != nullptr) *rsb = width - bbox.xMax;
}

float XeTeXFontInst::getGlyphItalCorr(uint16_t gid) const {
    float width = getGlyphWidth(gid);
    GlyphBBox bbox;
    getGlyphBounds(gid, &bbox);
    // The correction is the overhang to the right of the advance: xMax 5.4 over width 5.0 gives
    // 0.4. A shape that ends within its advance gets 0.
    return bbox.xMax > width ? bbox.xMax - width : 0.0f;
}

const char* XeTeXFontInst::getGlyphName(uint16_t gid, int& len) const {
    static char buffer[256];
    if (!FT_HAS_GLYPH_NAMES(m_ftFace)) {
        len = 0;
        return nullptr;
    }
    // Emptied first, so a failed lookup yields an empty string and length 0 instead of the name
    // from an earlier call.
    buffer[0] = '\0';
    FT_Get_Glyph_Name(m_ftFace, gid, buffer, sizeof buffer);
    len = static_cast<int>(std::strlen(buffer));
    return buffer;
}

uint32_t XeTeXFontInst::getFirstCharCode() const {
    FT_UInt gindex;
    return static_cast<uint32_t>(FT_Get_First_Char(m_ftFace, &gindex));
}

uint32_t XeTeXFontInst::getLastCharCode() const {
    FT_UInt gindex;
    FT_ULong ch = FT_Get_First_Char(m_ftFace, &gindex);
    FT_ULong last = ch;
    // FreeType walks the character map in increasing order and reports its end with glyph 0, at
    // which point ch no longer holds a mapped code; that is why last is kept apart. An empty map
    // gives 0. The cost grows with the number of mapped characters.
    while (gindex != 0) {
        last = ch;
        ch = FT_Get_Next_Char(m_ftFace, ch, &gindex);
    }
    return static_cast<uint32_t>(last);
}

// ---- Faces chosen by the font manager ----

char* getFileNameFromPattern(PlatformFontRef pattern, uint32_t* index) {
    *index = 0;
    if (pattern == nullptr) return nullptr;
    FcChar8* file = nullptr;
    if (FcPatternGetString(pattern, FC_FILE, 0, &file) != FcResultMatch || file == nullptr) return nullptr;
    int face_index = 0;
    // A pattern without an index leaves face 0. With one, 0x00020001 selects face 1.
    if (FcPatternGetInteger(pattern, FC_INDEX, 0, &face_index) == FcResultMatch) {
        // The high half numbers a named instance of a variable font; the face is the low half.
        *index = static_cast<uint32_t>(face_index) & 0xFFFF;
    }
    // The string found belongs to the pattern, so the caller gets a copy that can outlive it.
    return strdup(reinterpret_cast<const char*>(file));
}

// The null path makes the base constructor load nothing; the file is known only once the pattern
// has been read in initialize.
XeTeXFontInst_FC::XeTeXFontInst_FC(PlatformFontRef descriptor, float pointSize, int& status)
    : XeTeXFontInst(nullptr, 0, pointSize, status), m_descriptor(descriptor) {
    initialize(status);
}

XeTeXFontInst_FC::~XeTeXFontInst_FC() {
    // Gives back the reference taken in initialize, also after a failed load, since the
    // constructor reports failure through status and the object still gets destroyed.
    if (m_descriptor != nullptr) FcPatternDestroy(m_descriptor);
}

void XeTeXFontInst_FC::initialize(int& status) {
    if (m_descriptor == nullptr) {
        status = 1;
        return;
    }
    // The instance holds its own reference: the manager's pattern may outlive or
    // predecease it.
    FcPatternReference(m_descriptor);
    uint32_t index = 0;
    char* path = getFileNameFromPattern(m_descriptor, &index);
    if (path == nullptr) {
        status = 1;
        return;
    }
    // The qualified name is needed because this class's own initialize hides the base's.
    XeTeXFontInst::initialize(path, static_cast<int>(index), status);
    // The base has made its own copy of the name by now, so the path can go whether or not loading
    // worked.
    std::free(path);
}

}  // namespace qx
