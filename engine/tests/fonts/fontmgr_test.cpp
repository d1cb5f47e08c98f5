// The font manager on fontconfig: with a fixture configuration (FONTCONFIG_FILE)
// naming a few installed faces, lookups choose the faces xetex chooses, and only
// faces the configuration names.
#include <filesystem>
#include <string>
#include <vector>

#include "fonts/native_fixture.h"
#include "qvtest/support.h"
#include "xetex-fontmgr.h"
#include "xetex-layout.h"
#include "xetex-nativeload.h"
#include "xetex_reference.h"

namespace qxtest {
namespace {

using namespace qx;
namespace fs = std::filesystem;

// Faces copied into the fixture's font folder: four Latin Modern Roman 10 styles,
// two more optical sizes of the regular, three DejaVu Sans styles.
const std::vector<fs::path> kFixtureFonts = {
    "/usr/share/texmf/fonts/opentype/public/lm/lmroman10-regular.otf",
    "/usr/share/texmf/fonts/opentype/public/lm/lmroman10-italic.otf",
    "/usr/share/texmf/fonts/opentype/public/lm/lmroman10-bold.otf",
    "/usr/share/texmf/fonts/opentype/public/lm/lmroman10-bolditalic.otf",
    "/usr/share/texmf/fonts/opentype/public/lm/lmroman7-regular.otf",
    "/usr/share/texmf/fonts/opentype/public/lm/lmroman12-regular.otf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf",
};

struct Lookup {
    std::string name;
    std::string size;
    scaled our_size;
};

const std::vector<Lookup> kLookups = {
    {"Latin Modern Roman", "at 7pt", 7 * 65536},
    {"Latin Modern Roman", "at 9pt", 9 * 65536},
    {"Latin Modern Roman", "at 14pt", 14 * 65536},
    {"Latin Modern Roman", "scaled 1000", -1000},
    {"Latin Modern Roman/I", "at 12pt", 12 * 65536},
    {"Latin Modern Roman/BI", "at 7pt", 7 * 65536},
    {"Latin Modern Roman/Bold", "at 10pt", 10 * 65536},
    {"Latin Modern Roman/S=12", "at 10pt", 10 * 65536},
    {"LMRoman10-Italic", "at 10pt", 10 * 65536},
    {"Latin Modern Roman-10 Italic", "at 10pt", 10 * 65536},
    {"Latin Modern Roman 7 Regular", "at 10pt", 10 * 65536},
    {"LM Roman 12", "at 12pt", 12 * 65536},
    {"DejaVu Sans/BI", "at 10pt", 10 * 65536},
    {"DejaVu Sans/I", "at 10pt", 10 * 65536},
    {"DejaVu Sans Bold", "at 10pt", 10 * 65536},
    // Typographic family and style names stand for the legacy ones where a face
    // has both: "LM Roman 12" and the style "Regular" name nothing.
    {"Latin Modern Roman-Regular", "at 10pt", 10 * 65536},
    {"Latin Modern Roman-12 Regular", "at 12pt", 12 * 65536},
    {"LM Roman 12 Regular", "at 10pt", 10 * 65536},
    {"DejaVu Sans-Book", "at 10pt", 10 * 65536},
    {"DejaVu Sans Book", "at 10pt", 10 * 65536},
    {"DejaVu Sans-Condensed", "at 10pt", 10 * 65536},
    {"DejaVu Sans Condensed/B", "at 10pt", 10 * 65536},
    // Installed here, but not in the fixture's configuration.
    {"DejaVu Serif", "at 10pt", 10 * 65536},
    {"Charis SIL", "at 10pt", 10 * 65536},
};

class FontMgrTest : public NativeFontTest {
protected:
    void SetUp() override {
        NativeFontTest::SetUp();
        for (const fs::path& font : kFixtureFonts) {
            if (!fs::exists(font)) QVTEST_SKIP_MISSING("needs " << font);
            fs::copy_file(font, dir_ / "fonts" / font.filename());
        }
        conf_ = dir_.write("fonts.conf", "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                                         "<fontconfig>\n<dir>" +
                                             (dir_ / "fonts").string() + "</dir>\n<cachedir>" +
                                             (dir_ / "cache").string() + "</cachedir>\n</fontconfig>\n");
        // The manager reads its configuration when it is made.
        destroy_font_manager();
        env_ = std::make_unique<qvtest::ScopedEnv>("FONTCONFIG_FILE", conf_.string());
    }
    void TearDown() override {
        NativeFontTest::TearDown();
        env_.reset();
    }

    qvtest::TempDir dir_{"qx-fontmgr"};
    fs::path conf_;
    std::unique_ptr<qvtest::ScopedEnv> env_;

private:
    bool made_fonts_dir_ = fs::create_directories(dir_ / "fonts");
};

TEST_F(FontMgrTest, LookupsChooseXetexsFaces) {
    QVTEST_REQUIRE_PROGRAM("xetex");
    std::string doc = "\\catcode`\\{=1 \\catcode`\\}=2 \\suppressfontnotfounderror=1\n";
    for (const Lookup& l : kLookups) {
        doc += "\\font\\x=\"" + l.name + "\" " + l.size + " \\message{<<\\fontname\\x>>}\n";
    }
    doc += "\\end\n";
    std::vector<std::string> want = xetex_messages(doc);
    ASSERT_EQ(want.size(), kLookups.size()) << xetex_initex_log(doc);

    for (size_t i = 0; i < kLookups.size(); ++i) {
        int32_t f = load(kLookups[i].name, kLookups[i].our_size);
        std::string got = f == 0 ? "nullfont" : font_name_of(f);
        EXPECT_EQ(bare_font_name(want[i]), got) << kLookups[i].name << " " << kLookups[i].size;
        if (f != 0) {
            // The face's file is one of the fixture's.
            uint32_t index = 99;
            char* file = getFontFilename(static_cast<XeTeXLayoutEngine>(font_layout_engine[f]), &index);
            EXPECT_EQ(fs::path(file).parent_path(), dir_ / "fonts") << kLookups[i].name;
            EXPECT_EQ(index, 0u);
            std::free(file);
        }
    }
}

// The variant text is rewritten to the engine qualifiers kept, and sets the
// engine request; sizes and styles leave nothing.
TEST_F(FontMgrTest, VariantsAreRewritten) {
    struct Case {
        const char* variant;
        const char* kept;
        char engine;
    };
    for (const Case& c : {Case{"B/I/OT", "OT", 'O'}, Case{"ICU", "OT", 'O'}, Case{"S=12", "", 0},
                          Case{"Bold/Italic", "", 0}, Case{"GR/B", "GR", 'G'}, Case{"AAT", "AAT", 'A'},
                          Case{"IB/OT/GR", "OT/GR", 'G'}}) {
        std::string variant = c.variant;
        EXPECT_NE(findFontByName("Latin Modern Roman", variant.data(), 10.0), nullptr) << c.variant;
        EXPECT_EQ(variant.c_str(), std::string(c.kept)) << c.variant;
        EXPECT_EQ(getReqEngine(), c.engine) << c.variant;
    }
}

TEST_F(FontMgrTest, DescriptionIsTheFacesFile) {
    PlatformFontRef ref = findFontByName("DejaVu Sans", nullptr, 10.0);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(std::string(ttxl_platfont_get_desc(ref)), (dir_ / "fonts" / "DejaVuSans.ttf").string());
    EXPECT_EQ(std::string(getFullName(ref)), "DejaVu Sans");
    EXPECT_EQ(std::string(ttxl_platfont_get_desc(nullptr)), "[unknown]");
    EXPECT_EQ(findFontByName("-Bold", nullptr, 10.0), nullptr);
    EXPECT_EQ(findFontByName("DejaVu Sans-", nullptr, 10.0), nullptr);
}

// The design size a lookup leaves for the loader: the chosen face's, else 10pt.
TEST_F(FontMgrTest, DesignSizeOfTheChosenFace) {
    ASSERT_NE(findFontByName("LMRoman7-Regular", nullptr, -1.0), nullptr);
    EXPECT_EQ(loaded_font_design_size, static_cast<scaled>(7 * 72.27 / 72 * 65536 + 0.5));
    ASSERT_NE(findFontByName("DejaVu Sans", nullptr, -1.0), nullptr);
    EXPECT_EQ(loaded_font_design_size, 10 * 65536);
}

}  // namespace
}  // namespace qxtest
