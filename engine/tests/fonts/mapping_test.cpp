// Font mappings through TECkit: TeX Live's own mappings (tex-text for native
// text, qx-unicode as a byte mapping for TFM fonts) and mappings compiled here.
#include <cstdlib>
#include <cstring>
#include <string>

#include <teckit/TECkit_Engine.h>

#include "fonts/native_fixture.h"
#include "qvtest/support.h"
#include "xetex-mapping.h"
#include "xetex-nativeload.h"

namespace qxtest {
namespace {

using namespace qx;

class MappingTest : public NativeFontTest {
protected:
    static void* load_mapping(const std::string& name, bool bytes) {
        return load_mapping_file(name.data(), name.data() + name.size(), bytes);
    }
    static std::u16string mapped(void* cnv, const std::u16string& text) {
        int32_t n = apply_mapping(cnv, reinterpret_cast<const UTF16_code*>(text.data()), static_cast<int32_t>(text.size()));
        return std::u16string(reinterpret_cast<const char16_t*>(mapped_text), static_cast<size_t>(n));
    }
    static void dispose(void* cnv) { TECkit_DisposeConverter(static_cast<TECkit_Converter>(cnv)); }
};

TEST_F(MappingTest, TexTextMapsLigatureInput) {
    void* cnv = load_mapping("tex-text", false);
    ASSERT_NE(cnv, nullptr);
    struct Case {
        std::u16string in;
        std::u16string out;
    };
    for (const Case& c : {Case{u"a--b", u"a\u2013b"}, Case{u"a---b", u"a\u2014b"}, Case{u"``a''", u"\u201ca\u201d"},
                          Case{u"plain", u"plain"}, Case{u"", u""}}) {
        EXPECT_EQ(mapped(cnv, c.in), c.out);
    }
    dispose(cnv);
}

// A TFM font's mapping runs backwards, Unicode to the font's byte.
TEST_F(MappingTest, ByteMappingFindsTheCode) {
    void* cnv = load_mapping("qx-unicode", true);
    ASSERT_NE(cnv, nullptr);
    EXPECT_EQ(apply_tfm_font_mapping(cnv, 0x03B1), 0);    // alpha
    EXPECT_EQ(apply_tfm_font_mapping(cnv, 0x0394), 1);    // Delta
    EXPECT_EQ(apply_tfm_font_mapping(cnv, 0x03A9), 10);   // Omega
    EXPECT_EQ(apply_tfm_font_mapping(cnv, 'A'), 'A');
    dispose(cnv);
}

TEST_F(MappingTest, MissingAndUnusableMappingsWarn) {
    int_par(tracing_online_code) = 1;
    std::free(name_of_file);
    name_of_file = strdup("Demo");
    EXPECT_EQ(load_mapping("no-such-mapping", false), nullptr);
    EXPECT_NE(terminal().find("Font mapping `no-such-mapping.tec' for font `Demo' not found."), std::string::npos)
        << terminal();

    qvtest::TempDir dir("qx-mapping");
    dir.write("broken.tec", "this is no mapping");
    std::string name = (dir / "broken").string();
    EXPECT_EQ(load_mapping(name, false), nullptr);
    // The path is the temporary folder's, of any length: the terminal may break the
    // warning's first line anywhere, at its own end too.
    const std::string said = unwrapped_terminal();
    EXPECT_NE(said.find("broken.tec' for font `Demo' not usable;"), std::string::npos) << terminal();
    EXPECT_NE(said.find("bad mapping file or incorrect mapping type."), std::string::npos) << terminal();
}

TEST_F(MappingTest, TracingReportsLoadedMappings) {
    int_par(tracing_online_code) = 1;
    int_par(xetex_tracing_fonts_code) = 2;
    int32_t f = load("[lmroman10-regular.otf]:mapping=tex-text", 10 * 65536);
    ASSERT_NE(f, 0);
    EXPECT_NE(font_mapping[f], nullptr);
    EXPECT_NE(unwrapped_terminal().find("Loaded mapping `tex-text.tec' for font `[lmroman10-regular.otf]:mapping=tex-text'."),
              std::string::npos)
        << terminal();
}

// Output longer than the first buffer (2 units per input unit and 32 bytes) is
// converted again into a larger one until it fits.
TEST_F(MappingTest, LongOutputGrowsTheBuffer) {
    QVTEST_REQUIRE_PROGRAM("teckit_compile");
    qvtest::TempDir dir("qx-mapping");
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += " U+0079";
    dir.write("grow.map", "LHSName \"x\"\nRHSName \"y\"\npass(Unicode)\nU+0078 > " + forty + "\n");
    qvtest::RunResult r = qvtest::run({"teckit_compile", (dir / "grow.map").string(), "-o", (dir / "grow.tec").string()});
    ASSERT_TRUE(r.ok()) << r.err;
    void* cnv = load_mapping((dir / "grow").string(), false);
    ASSERT_NE(cnv, nullptr);
    EXPECT_EQ(mapped(cnv, u"xxxx"), std::u16string(160, u'y'));
    EXPECT_EQ(mapped(cnv, u"axb"), u"a" + std::u16string(40, u'y') + u"b");
    dispose(cnv);
}

// A mapped native font maps each character node's text, and warns about mapped
// characters the font lacks whatever \tracinglostchars says.
TEST_F(MappingTest, NativeCharacterGoesThroughTheMapping) {
    int32_t f = load("[lmroman10-regular.otf]:mapping=tex-text", 10 * 65536);
    ASSERT_NE(f, 0);
    int32_t p = new_native_character(f, '`');
    ASSERT_EQ(native_length(p), 1);
    EXPECT_EQ(native_text_units(p)[0], 0x2018);
    EXPECT_GT(width(p), 0);
    flush_node_list(p);
}

}  // namespace
}  // namespace qxtest
