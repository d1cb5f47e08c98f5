// Font manager: the platform-independent matching of names, styles and optical sizes.
#include "xetex-fontmgr.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <hb-ot.h>

#include FT_TYPE1_TABLES_H

#include "bridge_output.h"
#include "xetex-fontmgr-fc.h"
#include "xetex-globals.h"
#include "xetex-layout.h"

namespace qx {

// Null until the first GetFontManager call and again after Destroy, so a later call builds a new
// manager with empty caches.
XeTeXFontMgr* XeTeXFontMgr::sFontManager = nullptr;
// Engine asked for by the last successful findFont: 'A', 'O', 'G', or 0 when the variant named
// none.
char XeTeXFontMgr::sReqEngine = 0;

// Owns the four strings and one reference on the pattern, the one addFontsToCaches takes before
// calling addToMaps. The parent family is not owned; the manager deletes families itself.
XeTeXFontMgr::Font::~Font() {
    delete fullName;
    delete psName;
    delete familyName;
    delete styleName;
    if (fontRef != nullptr) FcPatternDestroy(fontRef);
}

XeTeXFontMgr* XeTeXFontMgr::GetFontManager() {
    if (sFontManager == nullptr) {
        sFontManager = new XeTeXFontMgr_FC;
        sFontManager->initialize();
    }
    return sFontManager;
}

// Calls the terminate hook but keeps the instance and its caches; Destroy is what frees them.
void XeTeXFontMgr::Terminate() {
    if (sFontManager != nullptr) sFontManager->terminate();
}

void XeTeXFontMgr::Destroy() {
    delete sFontManager;
    sFontManager = nullptr;
}

// Font objects are shared by several maps and by the families' style tables. They are deleted
// through m_psNameToFont because addToMaps enters a face there exactly once, refusing a PostScript
// name it already has; deleting through another map could free a face twice.
XeTeXFontMgr::~XeTeXFontMgr() {
    for (auto& entry : m_psNameToFont) delete entry.second;
    for (auto& entry : m_nameToFamily) delete entry.second;
    m_nameToFont.clear();
    m_nameToFamily.clear();
    m_platformRefToFont.clear();
    m_psNameToFont.clear();
}

// Splits at the first hyphen with text on both sides: "Foo-Bar-Baz" gives 3, hence "Foo" and
// "Bar-Baz", while "-Foo" and "Foo-" give npos. findFont and the platform search share it, so both
// cut a name at the same place.
size_t family_style_split(const std::string& name) {
    size_t hyphen = name.find('-');
    if (hyphen == std::string::npos || hyphen == 0 || hyphen == name.size() - 1) return std::string::npos;
    return hyphen;
}

namespace {

// Reads the size request of a "S=12.5" variant segment; any other character ends it.
double parse_size_request(const char*& cp) {
    // Steps over the 'S' itself; the '=' after it is optional. With no digits the result is 0,
    // which later switches off the choice by optical size.
    ++cp;
    if (*cp == '=') ++cp;
    double size = 0.0;
    while (*cp >= '0' && *cp <= '9') size = size * 10 + (*cp++ - '0');
    if (*cp == '.') {
        double dec = 1.0;
        // The pre-increment first passes the point, then moves on digit by digit. For "12.5" the
        // loop above leaves 12, dec becomes 10 and 5 / 10 is added, giving 12.5.
        while (*++cp >= '0' && *cp <= '9') {
            dec *= 10;
            size += (*cp - '0') / dec;
        }
    }
    return size;
}

void append_engine(std::string& kept, const char* code) {
    if (!kept.empty() && kept.back() != '/') kept += '/';
    kept += code;
}

}  // namespace

// Looks the name up in the caches, asks the platform to fill them if that fails, and looks once
// more. The face found is then moved within its family by the variant's italic, bold and size
// requests, in that order. The returned pattern stays owned by the manager's Font, and null means
// no match.
PlatformFontRef XeTeXFontMgr::findFont(const char* name, char* variant, double ptSize) {
    std::string nameStr = name;
    Font* font = nullptr;
    // Size used when the caller passes a negative ptSize. A match by full, family-style or
    // PostScript name replaces it with the face's own design size; a match by family name leaves
    // it at 10.
    double dsize = 10.0;
    // 10 points in scaled units (10 × 65536), kept unless the chosen face states a design size.
    loaded_font_design_size = 655360;

    for (int pass = 0; pass < 2; ++pass) {
        // The full name.
        if (auto i = m_nameToFont.find(nameStr); i != m_nameToFont.end()) {
            font = i->second;
            if (font->opSizeInfo.designSize != 0) dsize = font->opSizeInfo.designSize;
            break;
        }
        // "Family-Style".
        if (size_t hyphen = family_style_split(nameStr); hyphen != std::string::npos) {
            std::string family = nameStr.substr(0, hyphen);
            // A known family without the wanted style falls through to the PostScript names, which
            // often contain a hyphen too.
            if (auto f = m_nameToFamily.find(family); f != m_nameToFamily.end()) {
                std::string style = nameStr.substr(hyphen + 1);
                if (auto s = f->second->styles->find(style); s != f->second->styles->end()) {
                    font = s->second;
                    if (font->opSizeInfo.designSize != 0) dsize = font->opSizeInfo.designSize;
                    break;
                }
            }
        }
        // The PostScript name.
        if (auto i = m_psNameToFont.find(nameStr); i != m_psNameToFont.end()) {
            font = i->second;
            if (font->opSizeInfo.designSize != 0) dsize = font->opSizeInfo.designSize;
            break;
        }
        // A family: its regular face.
        if (auto f = m_nameToFamily.find(nameStr); f != m_nameToFamily.end()) {
            Family* family = f->second;
            // Counts style entries flagged regular and remembers the first. A single one settles
            // the choice; with several, the usual style names below decide, and the first flagged
            // face remains if none of those names exists.
            int regFonts = 0;
            for (auto& style : *family->styles) {
                if (style.second->isReg) {
                    if (regFonts == 0) font = style.second;
                    ++regFonts;
                }
            }
            if (font != nullptr && regFonts < 2) break;
            for (const char* regular : {"Regular", "Plain", "Normal", "Roman"}) {
                if (auto s = family->styles->find(regular); s != family->styles->end()) {
                    font = s->second;
                    break;
                }
            }
            // Reached when no style is flagged regular and none has a usual name. The result is
            // null only if the family has no styles, and then the search goes on.
            if (font == nullptr) font = bestMatchFromFamily(family, 80, 100, 0);
            if (font != nullptr) break;
        }
        // The platform is asked only after the first pass misses, so a cached name costs no query.
        // The second pass sees whatever faces this call added.
        if (pass == 0) searchForHostPlatformFonts(nameStr);
    }
    if (font == nullptr) return nullptr;

    // Cleared here so that an engine named in an earlier request does not carry over to this face.
    sReqEngine = 0;
    Family* parent = font->parent;
    bool reqBold = false;
    bool reqItal = false;

    // The variant is a list of segments separated by '/', with one request read from each. Engine
    // codes are collected in kept; style and size segments are consumed here and dropped from the
    // text.
    if (variant != nullptr) {
        std::string kept;
        const char* cp = variant;
        while (*cp != '\0') {
            // The engine codes must be tested before the single letters: "ICU" would otherwise be
            // read as an italic request because of its 'I'.
            if (std::strncmp(cp, "AAT", 3) == 0) {
                sReqEngine = 'A';
                append_engine(kept, "AAT");
            } else if (std::strncmp(cp, "ICU", 3) == 0 || std::strncmp(cp, "OT", 2) == 0) {
                sReqEngine = 'O';
                append_engine(kept, "OT");
            } else if (std::strncmp(cp, "GR", 2) == 0) {
                sReqEngine = 'G';
                append_engine(kept, "GR");
            } else if (*cp == 'S') {
                // A size in the variant overrides the caller's ptSize.
                ptSize = parse_size_request(cp);
            } else {
                while (true) {
                    if (*cp == 'B') {
                        reqBold = true;
                        ++cp;
                    } else if (*cp == 'I') {
                        reqItal = true;
                        ++cp;
                    } else {
                        break;
                    }
                }
            }
            while (*cp != '\0' && *cp != '/') ++cp;
            if (*cp == '/') ++cp;
        }
        // Writing in place fits the buffer: a kept code is no longer than the keyword it came from
        // ("ICU" shrinks to "OT"), and a '/' is added only where the input had one between
        // segments.
        std::strcpy(variant, kept.c_str());
    }

    // Tries the family's greatest slant at the same weight and width. If that yields the same
    // face, it tries the least slant, so a request on the most slanted face can lead to the
    // upright one.
    if (reqItal && parent != nullptr) {
        Font* bestMatch = font;
        if (font->slant < parent->maxSlant) {
            bestMatch = bestMatchFromFamily(parent, font->weight, font->width, parent->maxSlant);
        }
        if (bestMatch == font && font->slant > parent->minSlant) {
            bestMatch = bestMatchFromFamily(parent, font->weight, font->width, parent->minSlant);
        }
        // With one weight value throughout the family, weight cannot tell bold from regular, so a
        // slant match may have changed boldness. The flags then pick a face of equal boldness and
        // opposite italic flag.
        if (parent->minWeight == parent->maxWeight && bestMatch != nullptr && bestMatch->isBold != font->isBold) {
            for (auto& style : *parent->styles) {
                if (style.second->isBold == font->isBold && style.second->isItalic != font->isItalic) {
                    bestMatch = style.second;
                    break;
                }
            }
        }
        // Slant values did not separate the faces, so the italic flag decides: among faces with
        // the opposite flag, the nearest in weight and width wins, or the first of equal boldness
        // when weights do not vary.
        if (bestMatch == font) {
            bestMatch = nullptr;
            for (auto& style : *parent->styles) {
                Font* candidate = style.second;
                if (candidate->isItalic == font->isItalic) continue;
                if (parent->minWeight != parent->maxWeight) {
                    if (bestMatch == nullptr ||
                        weightAndWidthDiff(candidate, font) < weightAndWidthDiff(bestMatch, font)) {
                        bestMatch = candidate;
                    }
                } else if (candidate->isBold == font->isBold) {
                    bestMatch = candidate;
                    break;
                }
            }
        }
        // Null here means the family has no suitable counterpart, and the face already found is
        // kept.
        if (bestMatch != nullptr) font = bestMatch;
    }

    if (reqBold && parent != nullptr) {
        bool done = false;
        if (font->weight < parent->maxWeight) {
            // Aims just past the middle of the family's weight range. With weights 400 and 700,
            // starting from 400, the target is 400 + 150 + 1 = 551: 700 is 149 away and 400 is
            // 151, so the bolder face wins.
            Font* bestMatch = bestMatchFromFamily(parent, font->weight + (parent->maxWeight - parent->minWeight) / 2 + 1,
                                                  font->width, font->slant);
            // With a single slant value the match above cannot tell italic from upright. This
            // picks, among faces with the current italic flag, the one closest to the match in
            // weight and width.
            if (parent->minSlant == parent->maxSlant) {
                Font* bestSlant = nullptr;
                for (auto& style : *parent->styles) {
                    Font* candidate = style.second;
                    if (candidate->isItalic != font->isItalic || bestMatch == nullptr) continue;
                    if (bestSlant == nullptr ||
                        weightAndWidthDiff(candidate, bestMatch) < weightAndWidthDiff(bestSlant, bestMatch)) {
                        bestSlant = candidate;
                    }
                }
                if (bestSlant != nullptr) bestMatch = bestSlant;
            }
            if (bestMatch != nullptr && bestMatch != font) {
                font = bestMatch;
                done = true;
            }
        }
        // If the weights gave no other face, the bold flag is the fallback, keeping the italic
        // flag unchanged.
        if (!done && !font->isBold) {
            for (auto& style : *parent->styles) {
                if (style.second->isItalic == font->isItalic && style.second->isBold) {
                    font = style.second;
                    break;
                }
            }
        }
    }

    // A negative size stands for the design size. A size of zero stays zero and skips the optical
    // choice below.
    if (ptSize < 0.0) ptSize = dsize;
    if (font->opSizeInfo.subFamilyID != 0 && ptSize > 0.0 && parent != nullptr) {
        // Distance of ptSize outside a face's size range; zero or less means the range covers it.
        // For a range of 9.5 to 11, size 12 gives max(-2.5, 1) = 1 and size 10 gives max(-0.5, -1)
        // = -0.5.
        auto mismatch = [ptSize](const Font* f) {
            return std::max(f->opSizeInfo.minSize - ptSize, ptSize - f->opSizeInfo.maxSize);
        };
        double bestMismatch = mismatch(font);
        if (bestMismatch > 0.0) {
            Font* bestMatch = font;
            for (auto& style : *parent->styles) {
                Font* candidate = style.second;
                // Only faces sharing the size subfamily are optical variants of this one. The
                // search stops at the first whose range covers the size; otherwise the nearest
                // range wins.
                if (candidate->opSizeInfo.subFamilyID != font->opSizeInfo.subFamilyID) continue;
                double m = mismatch(candidate);
                if (m < bestMismatch) {
                    bestMatch = candidate;
                    bestMismatch = m;
                }
                if (bestMismatch <= 0.0) break;
            }
            font = bestMatch;
        }
    }

    if (font->opSizeInfo.designSize != 0.0) {
        // Adding 0.5 before the cast rounds to the nearest unit: 10.0375 × 65536 = 657817.6
        // becomes 657818.
        loaded_font_design_size = static_cast<scaled>(static_cast<uint32_t>(font->opSizeInfo.designSize * 65536.0 + 0.5));
    }
    return font->fontRef;
}

// The pattern must be one that addToMaps entered; an unknown pointer stops the run. Without a full
// name the PostScript name is used, which addToMaps guarantees to be present.
const char* XeTeXFontMgr::getFullName(PlatformFontRef font) const {
    auto i = m_platformRefToFont.find(font);
    if (i == m_platformRefToFont.end()) _tt_abort("internal error %d in XeTeXFontMgr", 2);
    if (i->second->fullName != nullptr) return i->second->fullName->c_str();
    return i->second->psName->c_str();
}

// The caller owns the record. Null means there is no font or its face has no size parameters.
XeTeXFontMgr::OpSizeRec* XeTeXFontMgr::getOpSize(const XeTeXFontInst* font) {
    if (font == nullptr || font->getHbFont() == nullptr) return nullptr;
    hb_face_t* face = hb_font_get_face(font->getHbFont());
    unsigned int design = 0, subFamilyID = 0, start = 0, end = 0;
    hb_ot_name_id_t nameCode = 0;
    if (!hb_ot_layout_get_size_params(face, &design, &subFamilyID, &nameCode, &start, &end)) return nullptr;
    // The size feature counts in decipoints (big points); ours are TeX points.
    auto points = [](unsigned int decipoints) { return decipoints * 72.27 / 72.0 / 10.0; };
    auto* rec = new OpSizeRec;
    // A design size of 100 decipoints becomes 100 × 72.27 / 72 / 10 = 10.0375 TeX points.
    rec->designSize = points(design);
    rec->subFamilyID = subFamilyID;
    rec->nameCode = nameCode;
    rec->minSize = points(start);
    rec->maxSize = points(end);
    return rec;
}

double XeTeXFontMgr::getDesignSize(const XeTeXFontInst* font) const {
    std::unique_ptr<OpSizeRec> rec(getOpSize(font));
    return rec != nullptr ? rec->designSize : 10.0;
}

// Opens the face temporarily at 10 points to read its tables into theFont. If it cannot be opened,
// theFont keeps the values it was constructed with.
void XeTeXFontMgr::getOpSizeRecAndStyleFlags(Font* theFont) {
    XeTeXFont font = createFont(theFont->fontRef, 655360);
    auto* inst = reinterpret_cast<XeTeXFontInst*>(font);
    if (inst == nullptr) return;

    if (std::unique_ptr<OpSizeRec> rec{getOpSize(inst)}) {
        theFont->opSizeInfo.designSize = rec->designSize;
        if (rec->subFamilyID != 0 || rec->nameCode != 0) {
            theFont->opSizeInfo.subFamilyID = rec->subFamilyID;
            theFont->opSizeInfo.nameCode = rec->nameCode;
            theFont->opSizeInfo.minSize = rec->minSize;
            theFont->opSizeInfo.maxSize = rec->maxSize;
        } else if (rec->minSize != 0 || rec->maxSize != 0) {
            // A range without a subfamily is recorded, but the zero ID keeps findFont from
            // switching to another size.
            theFont->opSizeInfo.subFamilyID = 0;
            theFont->opSizeInfo.nameCode = 0;
            theFont->opSizeInfo.minSize = rec->minSize;
            theFont->opSizeInfo.maxSize = rec->maxSize;
        }
    }

    if (auto* os2 = static_cast<TT_OS2*>(inst->getFontTable(FT_SFNT_OS2))) {
        theFont->weight = os2->usWeightClass;
        theFont->width = os2->usWidthClass;
        uint16_t sel = os2->fsSelection;
        theFont->isReg = (sel & (1 << 6)) != 0;
        theFont->isBold = (sel & (1 << 5)) != 0;
        theFont->isItalic = (sel & (1 << 0)) != 0;
    }
    if (auto* head = static_cast<TT_Header*>(inst->getFontTable(FT_SFNT_HEAD))) {
        // These bits can only add to the flags taken from OS/2: bit 0 sets bold, bit 1 italic, and
        // a zero bit clears nothing.
        uint16_t ms = head->Mac_Style;
        if ((ms & (1 << 0)) != 0) theFont->isBold = true;
        if ((ms & (1 << 1)) != 0) theFont->isItalic = true;
    }
    if (auto* post = static_cast<TT_Postscript*>(inst->getFontTable(FT_SFNT_POST))) {
        // The angle is 16.16 fixed point and negative for a rightward lean, hence the sign change:
        // -12 degrees gives 1000 × tan(12°), stored as 212.
        double angle = post->italicAngle / 65536.0;
        theFont->slant = static_cast<int16_t>(1000 * std::tan(angle * -M_PI / 180.0));
    }
    // A Type 1 face has none of these tables: its style comes from its font dictionary.
    FT_Face face = inst->getFTFace();
    PS_FontInfoRec info;
    if (!FT_IS_SFNT(face) && FT_Get_PS_Font_Info(face, &info) == 0) {
        theFont->isBold = (face->style_flags & FT_STYLE_FLAG_BOLD) != 0;
        theFont->isItalic = (face->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
        theFont->slant = static_cast<int16_t>(1000 * std::tan(info.italic_angle * -M_PI / 180.0));
    }
    // The table pointers and the FreeType face belong to this font, so it is released after the
    // last use of them.
    deleteFont(font);
}

// Drops duplicates but keeps arrival order, because addToMaps takes the front entry as the face's
// main name.
void XeTeXFontMgr::appendToList(std::list<std::string>* list, const std::string& text) {
    for (const std::string& entry : *list) {
        if (entry == text) return;
    }
    list->push_back(text);
}

// True means the maps now hold the caller's pattern reference; false means the caller must drop
// it. The refusals come before the Font is made. The first face to bring a PostScript name keeps
// it, which is why listFonts sorts OpenType ahead of Type 1.
bool XeTeXFontMgr::addToMaps(PlatformFontRef platformFont, const NameCollection* names) {
    if (m_platformRefToFont.count(platformFont) != 0) return false;
    if (names->m_psName.empty()) return false;
    if (m_psNameToFont.count(names->m_psName) != 0) return false;

    Font* font = new Font(platformFont);
    font->psName = new std::string(names->m_psName);
    // Must run before the families are updated, since their ranges are built from the weight,
    // width and slant read here.
    getOpSizeRecAndStyleFlags(font);

    m_psNameToFont[names->m_psName] = font;
    m_platformRefToFont[platformFont] = font;

    if (!names->m_fullNames.empty()) font->fullName = new std::string(names->m_fullNames.front());
    // The PostScript name stands in for display, but no family is entered under it. A face without
    // family names keeps a null parent, which findFont checks for.
    font->familyName = new std::string(names->m_familyNames.empty() ? names->m_psName : names->m_familyNames.front());
    font->styleName = new std::string(names->m_styleNames.empty() ? std::string() : names->m_styleNames.front());

    for (const std::string& familyName : names->m_familyNames) {
        Family* family;
        if (auto f = m_nameToFamily.find(familyName); f != m_nameToFamily.end()) {
            family = f->second;
            family->minWeight = std::min(family->minWeight, font->weight);
            family->maxWeight = std::max(family->maxWeight, font->weight);
            family->minWidth = std::min(family->minWidth, font->width);
            family->maxWidth = std::max(family->maxWidth, font->width);
            family->minSlant = std::min(family->minSlant, font->slant);
            family->maxSlant = std::max(family->maxSlant, font->slant);
        } else {
            family = new Family;
            m_nameToFamily[familyName] = family;
            family->minWeight = family->maxWeight = font->weight;
            family->minWidth = family->maxWidth = font->width;
            family->minSlant = family->maxSlant = font->slant;
        }
        // The first family listed becomes the parent, and style changes in findFont look only
        // there. emplace leaves an existing style entry alone, so the first face to claim a style
        // name keeps it.
        if (font->parent == nullptr) font->parent = family;
        for (const std::string& style : names->m_styleNames) family->styles->emplace(style, font);
    }
    for (const std::string& fullName : names->m_fullNames) m_nameToFont.emplace(fullName, font);
    return true;
}

// The strict comparison lets the earlier entry win a tie. Null comes back only for a family
// without styles.
XeTeXFontMgr::Font* XeTeXFontMgr::bestMatchFromFamily(const Family* fam, int wt, int wd, int slant) const {
    Font* bestMatch = nullptr;
    for (auto& style : *fam->styles) {
        if (bestMatch == nullptr || styleDiff(style.second, wt, wd, slant) < styleDiff(bestMatch, wt, wd, slant)) {
            bestMatch = style.second;
        }
    }
    return bestMatch;
}

// Lower is closer. Width differences below 10 are multiplied by 200 to count beside weights:
// widths 5 and 3 add 400. Slants are compared by size, so left and right leans of equal angle
// match.
int XeTeXFontMgr::styleDiff(const Font* theFont, int wt, int wd, int slant) {
    int widDiff = std::abs(theFont->width - wd);
    if (widDiff < 10) widDiff *= 200;
    return std::abs(std::abs(theFont->slant) - std::abs(slant)) * 2 + std::abs(theFont->weight - wt) + widDiff;
}

// If the first face has neither weight nor width, boldness alone decides, so callers pass the
// candidate first. Otherwise weight 400, width 5 against 700 and 3 gives 300 + 2 × 50 = 400.
int XeTeXFontMgr::weightAndWidthDiff(const Font* a, const Font* b) {
    if (a->weight == 0 && a->width == 0) return a->isBold == b->isBold ? 0 : 10000;
    int widDiff = std::abs(a->width - b->width);
    if (widDiff < 10) widDiff *= 50;
    return std::abs(a->weight - b->weight) + widDiff;
}

}  // namespace qx
