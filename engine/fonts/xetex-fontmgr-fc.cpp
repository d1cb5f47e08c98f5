// The font manager on fontconfig.
#include "xetex-fontmgr-fc.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include FT_SFNT_NAMES_H
#include FT_TYPE1_TABLES_H
#include FT_TRUETYPE_IDS_H
#include <unicode/ucnv.h>

#include "qvcommon/utf8.h"

namespace qx {

namespace {

// A name record in English, as text: Mac Roman names of the Macintosh platform,
// UTF-16BE names of the Unicode and Windows platforms. Empty for other records.
std::string english_name(const FT_SfntName& rec) {
    std::string out;
    if (rec.platform_id == TT_PLATFORM_MACINTOSH) {
        if (rec.encoding_id != TT_MAC_ID_ROMAN || rec.language_id != TT_MAC_LANGID_ENGLISH) return out;
        UErrorCode status = U_ZERO_ERROR;
        std::vector<char> buffer(rec.string_len * 3 + 1);
        int32_t n = ucnv_convert("UTF-8", "macintosh", buffer.data(), static_cast<int32_t>(buffer.size()),
                                 reinterpret_cast<const char*>(rec.string), static_cast<int32_t>(rec.string_len),
                                 &status);
        if (U_SUCCESS(status)) out.assign(buffer.data(), static_cast<size_t>(n));
        return out;
    }
    bool unicode = rec.platform_id == TT_PLATFORM_APPLE_UNICODE;
    bool windows = rec.platform_id == TT_PLATFORM_MICROSOFT &&
                   (rec.encoding_id == TT_MS_ID_UNICODE_CS || rec.encoding_id == TT_MS_ID_UCS_4) &&
                   rec.language_id == TT_MS_LANGID_ENGLISH_UNITED_STATES;
    if (!unicode && !windows) return out;
    for (FT_UInt i = 0; i + 1 < rec.string_len; i += 2) {
        uint32_t c = (static_cast<uint32_t>(rec.string[i]) << 8) | rec.string[i + 1];
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < rec.string_len) {
            uint32_t low = (static_cast<uint32_t>(rec.string[i + 2]) << 8) | rec.string[i + 3];
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        qvcommon::append_utf8(out, c);
    }
    return out;
}

struct FontSetDeleter {
    void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};
using FontSetPtr = std::unique_ptr<FcFontSet, FontSetDeleter>;

}  // namespace

XeTeXFontMgr_FC::~XeTeXFontMgr_FC() {
    if (m_config != nullptr) FcConfigDestroy(m_config);
}

void XeTeXFontMgr_FC::initialize() {
    // Our own configuration, not the library's current one: it is read now, under
    // the FONTCONFIG_FILE of this moment, and goes away with the manager.
    m_config = FcInitLoadConfigAndFonts();
}

void XeTeXFontMgr_FC::terminate() {}

std::string XeTeXFontMgr_FC::getPlatformFontDesc(PlatformFontRef font) const {
    FcChar8* file = nullptr;
    if (font == nullptr || FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || file == nullptr) {
        return "[unknown]";
    }
    return reinterpret_cast<const char*>(file);
}

FcFontSet* XeTeXFontMgr_FC::listFonts(const char* object, const std::string& value) const {
    if (m_config == nullptr) return nullptr;
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, object, reinterpret_cast<const FcChar8*>(value.c_str()));
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FAMILY, FC_FONTFORMAT, nullptr);
    FcFontSet* set = FcFontList(m_config, pattern, objects);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    if (set == nullptr) return nullptr;
    if (set->nfont == 0) {
        FcFontSetDestroy(set);
        return nullptr;
    }
    // fontconfig lists in no stated order; which face a shared name (a style such
    // as "Regular", or a PostScript name that a Type 1 and an OpenType file both
    // carry) is entered for must not depend on it. OpenType and TrueType faces come
    // first: only they have the tables that give style flags and optical sizes.
    auto key = [](FcPattern* p) {
        FcChar8* file = nullptr;
        FcChar8* format = nullptr;
        int index = 0;
        FcPatternGetString(p, FC_FILE, 0, &file);
        FcPatternGetString(p, FC_FONTFORMAT, 0, &format);
        FcPatternGetInteger(p, FC_INDEX, 0, &index);
        bool type1 = format != nullptr && std::strcmp(reinterpret_cast<const char*>(format), "Type 1") == 0;
        return std::make_tuple(type1, std::string(file != nullptr ? reinterpret_cast<const char*>(file) : ""), index);
    };
    std::stable_sort(set->fonts, set->fonts + set->nfont, [&](FcPattern* a, FcPattern* b) { return key(a) < key(b); });
    return set;
}

void XeTeXFontMgr_FC::addFontsToCaches(FcFontSet* fonts) {
    for (int i = 0; i < fonts->nfont; ++i) {
        FcPattern* font = fonts->fonts[i];
        std::unique_ptr<NameCollection> names(readNames(font));
        // The set keeps its own reference, dropped with the set; a face entered in
        // the maps holds one more.
        FcPatternReference(font);
        if (!addToMaps(font, names.get())) FcPatternDestroy(font);
    }
}

void XeTeXFontMgr_FC::addFontAndSiblingsToCaches(FcPattern* font) {
    FcChar8* family = nullptr;
    if (FcPatternGetString(font, FC_FAMILY, 0, &family) != FcResultMatch || family == nullptr) {
        FcPattern* one = FcPatternDuplicate(font);
        FcFontSet* set = FcFontSetCreate();
        FcFontSetAdd(set, one);
        addFontsToCaches(set);
        FcFontSetDestroy(set);
        return;
    }
    if (FontSetPtr siblings{listFonts(FC_FAMILY, reinterpret_cast<const char*>(family))}) {
        addFontsToCaches(siblings.get());
    }
}

void XeTeXFontMgr_FC::searchForHostPlatformFonts(const std::string& name) {
    if (FontSetPtr byFullName{listFonts(FC_FULLNAME, name)}) {
        addFontAndSiblingsToCaches(byFullName->fonts[0]);
        return;
    }
    if (size_t hyphen = family_style_split(name); hyphen != std::string::npos) {
        if (FontSetPtr family{listFonts(FC_FAMILY, name.substr(0, hyphen))}) {
            addFontsToCaches(family.get());
            return;
        }
    }
    if (FontSetPtr byPsName{listFonts(FC_POSTSCRIPT_NAME, name)}) {
        addFontAndSiblingsToCaches(byPsName->fonts[0]);
        return;
    }
    if (FontSetPtr family{listFonts(FC_FAMILY, name)}) addFontsToCaches(family.get());
}

XeTeXFontMgr::NameCollection* XeTeXFontMgr_FC::readNames(PlatformFontRef fontRef) {
    auto* names = new NameCollection;
    uint32_t index = 0;
    char* path = getFileNameFromPattern(fontRef, &index);
    if (path == nullptr) return names;
    FT_Face face = nullptr;
    FT_Error error = FT_New_Face(freetype_library("FreeType initialization failed; error %d"), path,
                                 static_cast<FT_Long>(index), &face);
    std::free(path);
    if (error != 0) return names;

    // Records come in the table's order (Macintosh before Windows), so a face's
    // first full name is its Macintosh one when it has one. The typographic
    // family and style names, where a face has them, stand for the legacy ones
    // (so "LM Roman 12" names no family, as with TeX Live's xetex).
    std::list<std::string> legacyFamilies, typoFamilies, legacyStyles, typoStyles;
    FT_UInt count = FT_Get_Sfnt_Name_Count(face);
    for (FT_UInt i = 0; i < count; ++i) {
        FT_SfntName rec;
        if (FT_Get_Sfnt_Name(face, i, &rec) != 0) continue;
        std::list<std::string>* list = nullptr;
        switch (rec.name_id) {
            case TT_NAME_ID_FONT_FAMILY: list = &legacyFamilies; break;
            case TT_NAME_ID_TYPOGRAPHIC_FAMILY: list = &typoFamilies; break;
            case TT_NAME_ID_FONT_SUBFAMILY: list = &legacyStyles; break;
            case TT_NAME_ID_TYPOGRAPHIC_SUBFAMILY: list = &typoStyles; break;
            case TT_NAME_ID_FULL_NAME: list = &names->m_fullNames; break;
            case TT_NAME_ID_PS_NAME:
                if (names->m_psName.empty()) names->m_psName = english_name(rec);
                break;
            default: break;
        }
        if (list == nullptr) continue;
        std::string text = english_name(rec);
        if (!text.empty()) appendToList(list, text);
    }
    names->m_familyNames = typoFamilies.empty() ? legacyFamilies : typoFamilies;
    names->m_styleNames = typoStyles.empty() ? legacyStyles : typoStyles;
    // A face without a name table (Type 1) names itself in its font dictionary.
    PS_FontInfoRec info;
    if (count == 0 && FT_Get_PS_Font_Info(face, &info) == 0) {
        if (info.full_name != nullptr) appendToList(&names->m_fullNames, info.full_name);
        if (face->family_name != nullptr) appendToList(&names->m_familyNames, face->family_name);
        if (face->style_name != nullptr) appendToList(&names->m_styleNames, face->style_name);
    }
    if (names->m_psName.empty()) {
        if (const char* ps = FT_Get_Postscript_Name(face)) names->m_psName = ps;
    }
    FT_Done_Face(face);
    return names;
}

}  // namespace qx
