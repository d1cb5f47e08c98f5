// Font manager: turns a font name as a document writes it ("Demo Serif",
// "DemoSerif-It", "Demo Serif/B/I", "Demo Sans/S=12/OT") into one installed face,
// chosen by full name, family and style, PostScript name, style flags, weight,
// width, slant and optical size.
//
// State: one manager per process (sFontManager), made by the first GetFontManager
// and deleted by Destroy. Its four name maps only grow: a name that misses them
// makes the platform search load the faces it may mean (never a list of every
// installed font), and the second look-up answers from the maps. Faces are keyed
// by their platform reference, which the manager holds one reference to for its
// lifetime. The engine is single-threaded; a fork snapshot carries the maps as
// they were. sReqEngine and loaded_font_design_size are left by the last findFont
// for the native-font loader, which reads them right after.
#pragma once

#include <list>
#include <map>
#include <string>

#include "xetex-fontinst.h"

namespace qx {

class XeTeXFontMgr {
public:
    struct OpSizeRec {
        double designSize = 0;
        double minSize = 0;
        double maxSize = 0;
        unsigned int subFamilyID = 0;
        unsigned int nameCode = 0;
    };

    class Family;

    struct Font {
        explicit Font(PlatformFontRef ref) : fontRef(ref) {}
        ~Font();
        Font(const Font&) = delete;
        Font& operator=(const Font&) = delete;

        std::string* fullName = nullptr;
        std::string* psName = nullptr;
        std::string* familyName = nullptr;
        std::string* styleName = nullptr;
        Family* parent = nullptr;
        PlatformFontRef fontRef;
        OpSizeRec opSizeInfo{10.0, 0, 0, 0, 0};
        uint16_t weight = 0;
        uint16_t width = 0;
        int16_t slant = 0;
        bool isReg = false;
        bool isBold = false;
        bool isItalic = false;
    };

    class Family {
    public:
        Family() = default;
        ~Family() { delete styles; }
        Family(const Family&) = delete;
        Family& operator=(const Family&) = delete;

        std::map<std::string, Font*>* styles = new std::map<std::string, Font*>;
        uint16_t minWeight = 0;
        uint16_t maxWeight = 0;
        uint16_t minWidth = 0;
        uint16_t maxWidth = 0;
        int16_t minSlant = 0;
        int16_t maxSlant = 0;
    };

    struct NameCollection {
        std::list<std::string> m_familyNames;
        std::list<std::string> m_styleNames;
        std::list<std::string> m_fullNames;
        std::string m_psName;
        std::string m_subFamily;
    };

    static XeTeXFontMgr* GetFontManager();
    static void Terminate();
    static void Destroy();

    virtual ~XeTeXFontMgr();

    // The face best matching name, variant and size (points; negative: the design
    // size), or null. Rewrites variant in place to the engine qualifiers it kept.
    PlatformFontRef findFont(const char* name, char* variant, double ptSize);
    const char* getFullName(PlatformFontRef font) const;
    double getDesignSize(const XeTeXFontInst* font) const;
    // A new optical-size record (owned by the caller), or null without a size feature.
    static OpSizeRec* getOpSize(const XeTeXFontInst* font);
    // A description of the face for tracing: its file's path.
    virtual std::string getPlatformFontDesc(PlatformFontRef font) const = 0;

    static char sReqEngine;

protected:
    XeTeXFontMgr() = default;
    virtual void initialize() = 0;
    virtual void terminate() {}
    virtual void getOpSizeRecAndStyleFlags(Font* font);
    virtual void searchForHostPlatformFonts(const std::string& name) = 0;
    virtual NameCollection* readNames(PlatformFontRef fontRef) = 0;

    // Enters a face under all its names. False when it was already known (by
    // reference or PostScript name) or has no PostScript name: the caller keeps
    // its own reference then.
    bool addToMaps(PlatformFontRef platformFont, const NameCollection* names);
    static void appendToList(std::list<std::string>* list, const std::string& text);

    std::map<std::string, Font*> m_nameToFont;
    std::map<std::string, Family*> m_nameToFamily;
    std::map<PlatformFontRef, Font*> m_platformRefToFont;
    std::map<std::string, Font*> m_psNameToFont;

private:
    Font* bestMatchFromFamily(const Family* fam, int wt, int wd, int slant) const;
    static int styleDiff(const Font* theFont, int wt, int wd, int slant);
    static int weightAndWidthDiff(const Font* a, const Font* b);

    static XeTeXFontMgr* sFontManager;
};

// The position of the '-' that splits "Family-Style", or npos: its first '-' when
// that is neither the first nor the last character.
size_t family_style_split(const std::string& name);

}  // namespace qx
