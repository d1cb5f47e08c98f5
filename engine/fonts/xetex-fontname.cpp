// Native font names: splitting, opening, the engine choice and the feature text.
#include "xetex-fontname.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridge_output.h"
#include "xetex-display.h"
#include "xetex-globals.h"
#include "xetex-grnames.h"
#include "xetex-mapping.h"
#include "xetex-nativeload.h"
#include "xetex-output.h"
#include "xetex-scaledmath.h"

namespace qx {

// loadOTfont sets this to otgr_font_flag once an engine exists. A failed load leaves the earlier
// value, so read it only after a non-null result.
int32_t native_font_type_flag = 0;

namespace {

// The parts of a native font name; each position indexes the name's text.
struct NameParts {
    size_t var;    // where the variant text starts (its '/' or ']' or ':')
    size_t feat;   // where the feature text starts (its ':'), or end
    size_t end;
    int index = 0;  // face index of the file form "[file:N]"
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Scans once, without copying. "Demo Serif/B/I:+smcp" gives var 10, feat 14 and end 20: only the
// first '/' counts, so the variant keeps its own slashes. "[demo.otf:2]:+liga" gives var 9, index
// 2 and feat 12.
NameParts split_font_name(const char* name) {
    constexpr size_t none = static_cast<size_t>(-1);
    NameParts parts{none, none, 0};
    size_t i = 0;
    if (name[0] == '[') {
        // A ':' before the ']' introduces the face index, while the first one after it starts the
        // features. Later ones belong to the feature text, where they separate items.
        bool inside = true;
        for (i = 1; name[i] != '\0'; ++i) {
            if (inside && name[i] == ']') {
                inside = false;
                if (parts.var == none) parts.var = i;
            } else if (name[i] == ':') {
                if (inside && parts.var == none) {
                    parts.var = i;
                    while (is_digit(name[i + 1])) parts.index = parts.index * 10 + (name[++i] - '0');
                } else if (!inside && parts.feat == none) {
                    parts.feat = i;
                }
            }
        }
    } else {
        for (i = 0; name[i] != '\0'; ++i) {
            // A '/' after the first ':' is part of the feature text, so it must not open a
            // variant.
            if (name[i] == '/' && parts.var == none && parts.feat == none) {
                parts.var = i;
            } else if (name[i] == ':' && parts.feat == none) {
                parts.feat = i;
            }
        }
    }
    parts.end = i;
    // The order matters: var falls back on feat, so feat needs its final value first. A missing
    // part then comes out as an empty range, which callers detect with var < feat and feat < end.
    if (parts.feat == none) parts.feat = parts.end;
    if (parts.var == none) parts.var = parts.feat;
    return parts;
}

void trace_font_file(const char* path) {
    if (get_tracing_fonts_state() <= 0) return;
    begin_diagnostic();
    print_nl_cstr(" -> ");
    print_cstr(path);
    end_diagnostic(false);
}

// A negative size (a "scaled" request) made absolute through the design size of
// a probe instance; unchanged when the probe does not open.
template <typename MakeProbe>
scaled resolve_scaled_size(scaled size, MakeProbe make_probe) {
    // Requests are in thousandths: with a design size of 10 pt, -2000 gives 10 * 2000 / 1000 = 20
    // pt, and -1000 is the design size itself. The probe is deleted again, so the caller opens the
    // real instance at the resolved size.
    if (size >= 0) return size;
    XeTeXFont probe = make_probe();
    if (probe == nullptr) return size;
    scaled dsize = D2Fix(getDesignSize(probe));
    size = size == -1000 ? dsize : xn_over_d(dsize, -size, 1000);
    deleteFont(probe);
    return size;
}

// Only the presence of a table matters, and either one is enough. getFontTablePtr hands back an
// allocated copy, which has to be freed here.
bool has_layout_tables(XeTeXFont font) {
    for (const char* tag : {"GSUB", "GPOS"}) {
        if (void* table = getFontTablePtr(font, hb_tag_from_string(tag, 4))) {
            std::free(table);
            return true;
        }
    }
    return false;
}

// name_of_file is a malloc block owned by this global, so the old one is freed and replaced by a
// strdup copy. name_length counts bytes, not characters.
void set_name_of_file(const std::string& name) {
    std::free(name_of_file);
    name_of_file = strdup(name.c_str());
    name_length = static_cast<int32_t>(name.size());
}

}  // namespace

// Returns the position just past the prefix, so callers can test at once for the '=' that must
// follow a key. A string shorter than the prefix gives null.
const char* strstartswith(const char* s, const char* prefix) {
    size_t length = std::strlen(prefix);
    return std::strncmp(s, prefix, length) == 0 ? s + length : nullptr;
}

// Parses without an exponent and independently of the locale. "-1.25x" gives 1 + 2/10 + 5/100,
// negated, and leaves *s at the 'x'. With no digits the result is 0, and *s has still moved past
// blanks and a sign.
double read_double(const char** s) {
    const char* cp = *s;
    while (*cp == ' ' || *cp == '\t') ++cp;
    bool neg = false;
    if (*cp == '-') {
        neg = true;
        ++cp;
    } else if (*cp == '+') {
        ++cp;
    }
    double val = 0.0;
    while (is_digit(*cp)) val = val * 10.0 + (*cp++ - '0');
    if (*cp == '.') {
        double dec = 10.0;
        ++cp;
        while (is_digit(*cp)) {
            val += (*cp++ - '0') / dec;
            dec *= 10.0;
        }
    }
    *s = cp;
    return neg ? -val : val;
}

namespace {

// The terminating NUL gives -1 like any other non-digit, which is what stops read_rgb_a at the end
// of the text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// Packs the colour as RRGGBBAA: "FF0000" gives 0xFF0000FF and "FF000080" gives 0xFF000080. There
// is no error result: a bad digit among the first six yields opaque black, and the caller must
// judge validity by how far *cp moved.
uint32_t read_rgb_a(const char** cp) {
    uint32_t rgbValue = 0;
    for (int i = 0; i < 6; ++i) {
        int v = hex_value(**cp);
        if (v < 0) return 0x000000FF;
        rgbValue = (rgbValue << 4) + static_cast<uint32_t>(v);
        ++*cp;
    }
    rgbValue <<= 8;
    uint32_t alpha = 0;
    int i = 0;
    // A lone alpha digit is consumed but not used: alpha becomes FF and *cp has moved by 7, a
    // distance that readCommonFeatures rejects.
    for (; i < 2; ++i) {
        int v = hex_value(**cp);
        if (v < 0) break;
        alpha = (alpha << 4) + static_cast<uint32_t>(v);
        ++*cp;
    }
    return rgbValue + (i == 2 ? alpha : 0xFF);
}

// Accepts "12=3" as feature 12 with value 3. Blanks may stand before the '=' and after the value,
// but not right after the '='. The match must end exactly at e, and the outputs are overwritten
// even when the result is false.
bool readFeatureNumber(const char* s, const char* e, hb_tag_t* f, int* v) {
    *f = 0;
    *v = 0;
    if (!is_digit(*s)) return false;
    while (is_digit(*s)) *f = *f * 10 + static_cast<hb_tag_t>(*s++ - '0');
    while (*s == ' ' || *s == '\t') ++s;
    if (*s++ != '=') return false;
    if (!is_digit(*s)) return false;
    while (is_digit(*s)) *v = *v * 10 + (*s++ - '0');
    while (*s == ' ' || *s == '\t') ++s;
    return s == e;
}

// The value is accumulated onto *param, so the caller must set it to 0 first; without a "=n" it
// stays untouched. "salt=2" returns the tag 'salt' and sets *param to 2.
hb_tag_t read_tag_with_param(const char* cp, int* param) {
    const char* cp2 = cp;
    while (*cp2 != '\0' && *cp2 != ':' && *cp2 != ';' && *cp2 != ',' && *cp2 != '=') ++cp2;
    hb_tag_t tag = hb_tag_from_string(cp, static_cast<int>(cp2 - cp));
    if (*cp2 == '=') {
        bool neg = false;
        ++cp2;
        if (*cp2 == '-') {
            neg = true;
            ++cp2;
        }
        while (is_digit(*cp2)) *param = *param * 10 + (*cp2++ - '0');
        if (neg) *param = -*param;
    }
    return tag;
}

// Returns 1 when the item was taken, 0 when it starts with none of these keys, and -1 when a key
// is malformed. Keys match as prefixes, so "slanted" gives -1 rather than 0, and loadOTfont warns
// without trying it as a feature.
int readCommonFeatures(const char* feat, const char* end, float* extend, float* slant, float* embolden,
                       float* letterspace, uint32_t* rgbValue) {
    const char* sep;
    if ((sep = strstartswith(feat, "mapping")) != nullptr) {
        if (*sep != '=') return -1;
        loaded_font_mapping = load_mapping_file(sep + 1, end, false);
        return 1;
    }
    struct NumberKey {
        const char* key;
        float* value;
    };
    for (const NumberKey& k : {NumberKey{"extend", extend}, NumberKey{"slant", slant}, NumberKey{"embolden", embolden},
                               NumberKey{"letterspace", letterspace}}) {
        if ((sep = strstartswith(feat, k.key)) != nullptr) {
            if (*sep != '=') return -1;
            ++sep;
            *k.value = static_cast<float>(read_double(&sep));
            return 1;
        }
    }
    if ((sep = strstartswith(feat, "color")) != nullptr) {
        if (*sep != '=') return -1;
        ++sep;
        const char* start = sep;
        *rgbValue = read_rgb_a(&sep);
        // read_rgb_a reports errors only through the distance moved: 6 digits without alpha or 8
        // with it are the valid lengths.
        if (sep != start + 6 && sep != start + 8) return -1;
        // Bit 1 records that a colour was really given; loadOTfont falls back to opaque black
        // without it.
        loaded_font_flags |= 1;
        return 1;
    }
    return 0;
}

// Parses the feature text (null when there is none) and builds the layout engine on font. On
// failure it returns null and leaves font to the caller, which must delete it. loaded_font_flags
// must have been reset beforehand, since this code only adds bits to it.
XeTeXLayoutEngine loadOTfont(PlatformFontRef fontRef, XeTeXFont font, scaled scaled_size, const char* cp1) {
    hb_tag_t script = HB_TAG_NONE;
    char* language = nullptr;
    std::vector<hb_feature_t> features;
    std::vector<char*> shapers;
    uint32_t rgbValue = 0x000000FF;
    float extend = 1.0f;
    float slant = 0.0f;
    float embolden = 0.0f;
    float letterspace = 0.0f;

    char reqEngine = getReqEngine();
    // The engine asked for in the variant goes first in the list, ahead of any "shaper=" items. It
    // is duplicated on the heap because every entry is later released with free.
    if (reqEngine == 'O' || reqEngine == 'G') shapers.push_back(strdup(reqEngine == 'G' ? "graphite2" : "ot"));

    // Graphite feature names are looked up in an engine of the bare font.
    XeTeXLayoutEngine grEngine = nullptr;
    if (reqEngine == 'G') {
        // These strings have static storage, unlike the entries of shapers, so this temporary
        // engine must never be passed to giveListsToLayoutEngine.
        static char graphite2[] = "graphite2";
        static char* grShapers[] = {graphite2, nullptr};
        grEngine = createLayoutEngine(fontRef, font, script, nullptr, nullptr, 0, grShapers, rgbValue, extend, slant,
                                      embolden);
        if (grEngine == nullptr) {
            for (char* s : shapers) std::free(s);
            return nullptr;
        }
    }

    auto add_feature = [&features](hb_tag_t tag, uint32_t value) {
        hb_feature_t feature;
        feature.tag = tag;
        feature.value = value;
        // From 0 to the largest unsigned value is HarfBuzz's way of applying a feature to the
        // whole text.
        feature.start = 0;
        feature.end = static_cast<unsigned int>(-1);
        features.push_back(feature);
    };

    if (cp1 != nullptr) {
        while (*cp1 != '\0') {
            // Skips one separator per round; the first item has none. An empty item, as in "a;;b",
            // reaches the warning with length 0, and the loop still advances because the next
            // round steps over the second separator.
            if (*cp1 == ':' || *cp1 == ';' || *cp1 == ',') ++cp1;
            while (*cp1 == ' ' || *cp1 == '\t') ++cp1;
            if (*cp1 == '\0') break;
            // Items are not NUL-terminated: cp2 marks where this one ends, and the parsers below
            // need it to avoid running into the next.
            const char* cp2 = cp1;
            while (*cp2 != '\0' && *cp2 != ':' && *cp2 != ';' && *cp2 != ',') ++cp2;

            bool ok = false;
            const char* cp3;
            if ((cp3 = strstartswith(cp1, "script")) != nullptr) {
                if (*cp3 == '=') {
                    ++cp3;
                    script = hb_tag_from_string(cp3, static_cast<int>(cp2 - cp3));
                    ok = true;
                }
            } else if ((cp3 = strstartswith(cp1, "language")) != nullptr) {
                if (*cp3 == '=') {
                    ++cp3;
                    // With a repeated "language" item the last one wins, so the earlier copy is
                    // released.
                    std::free(language);
                    language = strndup(cp3, static_cast<size_t>(cp2 - cp3));
                    ok = true;
                }
            } else if ((cp3 = strstartswith(cp1, "shaper")) != nullptr) {
                if (*cp3 == '=') {
                    ++cp3;
                    shapers.push_back(strndup(cp3, static_cast<size_t>(cp2 - cp3)));
                    ok = true;
                }
            } else if (int common = readCommonFeatures(cp1, cp2, &extend, &slant, &embolden, &letterspace, &rgbValue);
                       common != 0) {
                ok = common == 1;
            } else {
                hb_tag_t tag = 0;
                int value = 0;
                // Numeric pairs and Graphite names are tried only for a Graphite request, which
                // also guarantees that grEngine is not null here. With another engine "12=3" ends
                // in the warning.
                if (reqEngine == 'G' &&
                    (readFeatureNumber(cp1, cp2, &tag, &value) || findGraphiteFeature(grEngine, cp1, cp2, &tag, &value))) {
                    add_feature(tag, static_cast<uint32_t>(value));
                    ok = true;
                } else if (*cp1 == '+') {
                    // Has to start at 0: a plain "+smcp" then gets the value 1, which switches it
                    // on, while "+salt=2" gets 3.
                    int param = 0;
                    tag = read_tag_with_param(cp1 + 1, &param);
                    // "=n" picks alternate n, counted from 0: the feature value is n + 1.
                    add_feature(tag, static_cast<uint32_t>(param >= 0 ? param + 1 : param));
                    ok = true;
                } else if (*cp1 == '-') {
                    // Steps over the '-' so that the tag is read from the name alone; "-liga"
                    // becomes 'liga' with value 0, which switches it off.
                    ++cp1;
                    add_feature(hb_tag_from_string(cp1, static_cast<int>(cp2 - cp1)), 0);
                    ok = true;
                } else if ((cp3 = strstartswith(cp1, "vertical")) != nullptr) {
                    while (cp3 < cp2 && (*cp3 == ' ' || *cp3 == '\t')) ++cp3;
                    // The word must fill the whole item apart from trailing blanks, so "verticals"
                    // is reported instead of switching the direction.
                    if (cp3 == cp2) {
                        loaded_font_flags |= 2;
                        ok = true;
                    }
                }
            }
            // An item that is not understood only causes a warning; the remaining items and the
            // font still load.
            if (!ok) font_feature_warning(cp1, static_cast<int32_t>(cp2 - cp1), nullptr, 0);
            cp1 = cp2;
        }
    }

    // Feature look-up is over. The font must survive this engine because the final one is built on
    // the same instance.
    if (grEngine != nullptr) deleteLayoutEngineKeepingFont(grEngine);

    char** shaperList = nullptr;
    if (!shapers.empty()) {
        // The list is ended by a null pointer, and it is a malloc block because the engine takes
        // it over and outlives the local vector. The feature array below is copied for the same
        // reason, and both stay null when empty.
        shaperList = static_cast<char**>(std::malloc((shapers.size() + 1) * sizeof(char*)));
        for (size_t i = 0; i < shapers.size(); ++i) shaperList[i] = shapers[i];
        shaperList[shapers.size()] = nullptr;
    }
    hb_feature_t* featureList = nullptr;
    if (!features.empty()) {
        featureList = static_cast<hb_feature_t*>(std::malloc(features.size() * sizeof(hb_feature_t)));
        std::memcpy(featureList, features.data(), features.size() * sizeof(hb_feature_t));
    }

    // The feature gives a percentage of the font size: embolden=2 at 10 pt becomes 2 * 10 / 100 =
    // 0.2 pt. Letterspace works alike but in scaled units: 5 at 655360 becomes 32768, or 0.5 pt.
    if (embolden != 0.0f) embolden = static_cast<float>(embolden * Fix2D(scaled_size) / 100.0);
    if (letterspace != 0.0f) loaded_font_letter_space = static_cast<scaled>((letterspace / 100.0) * scaled_size);
    // A malformed colour may already have changed rgbValue: "color=FF00001" stores red but is
    // rejected, so the default is put back here.
    if ((loaded_font_flags & 1) == 0) rgbValue = 0x000000FF;
    // The direction belongs to the font, so it is set before the engine is created on it.
    if ((loaded_font_flags & 2) != 0) setFontLayoutDir(font, 1);

    XeTeXLayoutEngine engine =
        createLayoutEngine(fontRef, font, script, language, featureList, static_cast<int>(features.size()), shaperList,
                           rgbValue, extend, slant, embolden);
    if (engine == nullptr) {
        std::free(featureList);
        for (char* s : shapers) std::free(s);
        std::free(shaperList);
        return nullptr;
    }
    // The font's engine lives as long as the font: it frees the lists with itself.
    giveListsToLayoutEngine(engine);
    native_font_type_flag = otgr_font_flag;
    return engine;
}

// Opens a font from the name as the document writes it, and returns its layout engine or null. A
// name starting with '[' is a file; anything else goes through the font manager, and then
// name_of_file is rewritten as well.
void* find_native_font(const char* uname, scaled scaled_size) {
    // The feature parser sets these globals only for items it meets, so without the reset a font
    // would inherit the mapping, colour flag or letter spacing of the one before.
    loaded_font_mapping = nullptr;
    loaded_font_flags = 0;
    loaded_font_letter_space = 0;

    std::string nameString = uname;
    NameParts parts = split_font_name(uname);
    std::string name = nameString.substr(0, parts.var);
    // "Demo Serif/B:+smcp" splits into "Demo Serif", "B" and "+smcp"; the separators at var and
    // feat are dropped. A bare trailing '/' still counts as a variant, with empty text.
    bool hasVariant = parts.var < parts.feat;
    std::string varString = hasVariant ? nameString.substr(parts.var + 1, parts.feat - parts.var - 1) : std::string();
    bool hasFeatures = parts.feat < parts.end;
    std::string featString = hasFeatures ? nameString.substr(parts.feat + 1) : std::string();
    const char* features = hasFeatures ? featString.c_str() : nullptr;

    // The opening bracket is still there as the mark of the file form, while the closing one was
    // cut off because var points at it.
    if (name[0] == '[') {
        // A font file, by path. The variant keeps its leading '/' here.
        std::string path = name.substr(1);
        // No font manager search runs for a file, so the engine request of an earlier font would
        // otherwise still be in force.
        setReqEngine(0);
        if (hasVariant) {
            const char* variant = varString.c_str();
            if (strstartswith(variant, "/AAT") != nullptr) {
                setReqEngine('A');
            } else if (strstartswith(variant, "/OT") != nullptr || strstartswith(variant, "/ICU") != nullptr) {
                setReqEngine('O');
            } else if (strstartswith(variant, "/GR") != nullptr) {
                setReqEngine('G');
            }
        }
        // The probe opens at 10 pt (655360 / 65536), and only its design size is used.
        scaled_size = resolve_scaled_size(scaled_size,
                                          [&] { return createFontFromFile(path.c_str(), parts.index, 655360); });
        XeTeXFont font = createFontFromFile(path.c_str(), parts.index, scaled_size);
        if (font == nullptr) return nullptr;
        // For a system font the manager's search leaves this value; a file bypasses that search,
        // so it is set here.
        loaded_font_design_size = D2Fix(getDesignSize(font));
        // A file font always takes the OpenType/Graphite path, an AAT request included.
        XeTeXLayoutEngine engine = loadOTfont(nullptr, font, scaled_size, features);
        if (engine == nullptr) {
            deleteFont(font);
            return nullptr;
        }
        trace_font_file(path.c_str());
        return engine;
    }

    // A system font, through the font manager, which rewrites the variant text.
    std::vector<char> variant(varString.begin(), varString.end());
    // The search rewrites this buffer in place, so it must be writable and NUL-terminated; what
    // remains in it goes into the canonical name below.
    variant.push_back('\0');
    // A "scaled" request is still negative at this point, which the font manager takes as a wish
    // for the design size. It can only be resolved afterwards, once the face is known.
    PlatformFontRef fontRef = findFontByName(name.c_str(), hasVariant ? variant.data() : nullptr, Fix2D(scaled_size));
    if (get_tracing_fonts_state() > 0) {
        begin_diagnostic();
        print_nl_cstr(" -> ");
        print_cstr(ttxl_platfont_get_desc(fontRef));
        end_diagnostic(false);
    }
    if (fontRef == nullptr) return nullptr;

    std::string fullName = getFullName(fontRef);
    // The plain full name stands while the font loads and remains if loading fails; the canonical
    // name replaces it only on success.
    set_name_of_file(fullName);
    scaled_size = resolve_scaled_size(scaled_size, [&] { return createFont(fontRef, scaled_size); });
    XeTeXFont font = createFont(fontRef, scaled_size);
    if (font == nullptr) return nullptr;

    // With no AAT layout here, what would go to it takes the OpenType path, with a
    // warning: an AAT request, or a font without OpenType layout tables.
    char reqEngine = getReqEngine();
    // Must be read after the search, which sets the request from the variant's qualifiers. Both
    // cases only warn, and loading continues.
    if (reqEngine == 'A') {
        ttstub_issue_warning("AAT layout is not available: font \"%s\" is laid out as OpenType", fullName.c_str());
    } else if (reqEngine != 'O' && reqEngine != 'G' && !has_layout_tables(font)) {
        ttstub_issue_warning("font \"%s\" has no OpenType layout tables (GSUB, GPOS): laid out as OpenType without them",
                             fullName.c_str());
    }
    XeTeXLayoutEngine engine = loadOTfont(fontRef, font, scaled_size, features);
    if (engine == nullptr) {
        deleteFont(font);
        return nullptr;
    }

    // Builds a name from the face actually found, the qualifiers left in the variant and the
    // features as written. If "Demo Serif/B/OT:+smcp" finds "Demo Serif Bold" and keeps "OT", the
    // result is "Demo Serif Bold/OT:+smcp".
    std::string canonical = fullName;
    const char* keptVariant = hasVariant ? variant.data() : "";
    if (keptVariant[0] != '\0') canonical += std::string("/") + keptVariant;
    if (hasFeatures && !featString.empty()) canonical += ":" + featString;
    set_name_of_file(canonical);
    return engine;
}

}  // namespace qx
