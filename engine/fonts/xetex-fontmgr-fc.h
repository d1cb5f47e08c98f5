// The font manager on fontconfig: the platform search and the reading of a face's
// names. fontconfig stands in for the system font services the manager was
// designed around; its configuration is loaded when the manager is made, so
// FONTCONFIG_FILE at that moment decides which fonts are installed.
//
// State: the configuration lives from initialize to the destructor. Searches are
// pattern queries (a full name, a family, a PostScript name), never a list of
// every installed font.
#pragma once

#include "xetex-fontmgr.h"

namespace qx {

class XeTeXFontMgr_FC : public XeTeXFontMgr {
public:
    XeTeXFontMgr_FC() = default;
    ~XeTeXFontMgr_FC() override;

    std::string getPlatformFontDesc(PlatformFontRef font) const override;

protected:
    void initialize() override;
    void terminate() override;
    void searchForHostPlatformFonts(const std::string& name) override;
    NameCollection* readNames(PlatformFontRef fontRef) override;

private:
    // The scalable faces whose `object` is `value`, in file and face order (the
    // caller destroys the set), or null.
    FcFontSet* listFonts(const char* object, const std::string& value) const;
    void addFontsToCaches(FcFontSet* fonts);
    void addFontAndSiblingsToCaches(FcPattern* font);

    FcConfig* m_config = nullptr;
};

}  // namespace qx
