// The bodies of native font definitions (252) and glyph arrays (253, 254): fonts
// loaded by their \font names, nodes made by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fonts/native_fixture.h"
#include "qvtest/support.h"
#include "xetex-fontload.h"
#include "xetex-native.h"
#include "xetex-pack.h"
#include "xetex-shipout.h"
#include "xetex-globals.h"
#include "xetex-memory.h"
#include "xetex-nodes.h"
#include "xetex-xdvglyphs.h"

namespace qxtest {
namespace {

using namespace qx;
namespace fs = std::filesystem;

std::vector<uint8_t> body(int32_t length) { return {xdv_buffer, xdv_buffer + length}; }

class XdvGlyphsTest : public NativeFontTest {};

// The file is named as the distribution found it, as xetex names it.
TEST_F(XdvGlyphsTest, FontDefinitionsCarryTheirOptionalFields) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    qvtest::RunResult found = qvtest::run({"kpsewhich", "lmroman10-regular.otf"});
    ASSERT_TRUE(found.ok()) << found.err;
    const std::string name = found.out.substr(0, found.out.find('\n'));
    ASSERT_EQ(fs::path(name).filename(), "lmroman10-regular.otf");
    struct Case {
        const char* spec;
        uint16_t flags;
        std::vector<uint8_t> tail;  // the optional fields after the face index
    } cases[] = {
        {"[lmroman10-regular.otf]", 0x0000, {}},
        {"[lmroman10-regular.otf]:extend=1.2", 0x1000, {0x00, 0x01, 0x33, 0x33}},
        {"[lmroman10-regular.otf]:slant=-0.25", 0x2000, {0xFF, 0xFF, 0xC0, 0x01}},
        {"[lmroman10-regular.otf]:color=FF000080;vertical", 0x0300, {0xFF, 0x00, 0x00, 0x80}},
        {"[lmroman10-regular.otf]:embolden=2;extend=1.2", 0x5000,
         {0x00, 0x01, 0x33, 0x33, 0x00, 0x00, 0x33, 0x33}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        int32_t f = load(c.spec, 10 * 65536);
        ASSERT_NE(f, 0);
        int32_t length = make_font_def(f);
        std::vector<uint8_t> want = {0x00, 0x0A, 0x00, 0x00, static_cast<uint8_t>(c.flags >> 8),
                                     static_cast<uint8_t>(c.flags), static_cast<uint8_t>(name.size())};
        for (char ch : name) want.push_back(static_cast<uint8_t>(ch));
        for (int k = 0; k < 4; ++k) want.push_back(0);
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(length, 11 + static_cast<int32_t>(name.size() + c.tail.size()));
        EXPECT_EQ(body(length), want);
    }
}

TEST_F(XdvGlyphsTest, AFontFileNameOf256BytesStopsTheRun) {
    const char* source = "/usr/share/texmf/fonts/opentype/public/lm/lmroman10-regular.otf";
    if (!fs::exists(source)) QVTEST_SKIP_MISSING(source << " is not installed: the long name is NOT checked");
    qvtest::TempDir dir("qx-longname");
    fs::path long_dir = dir.path() / std::string(200, 'd');
    fs::create_directories(long_dir);
    fs::path font = long_dir / (std::string(60, 'f') + ".otf");
    fs::copy_file(source, font);
    ASSERT_GE(font.string().size(), 256u);
    int32_t f = load("[" + font.string() + "]", 10 * 65536);
    ASSERT_NE(f, 0);
    EXPECT_EXIT(make_font_def(f), ::testing::ExitedWithCode(1), "font file name of font .* 255");
}

TEST_F(XdvGlyphsTest, GlyphArraysFromHandMadeNodes) {
    int32_t f = load("[lmroman10-regular.otf]", 10 * 65536);
    ASSERT_NE(f, 0);
    // A word without glyphs gives its width and a count of 0.
    int32_t empty = new_native_word_node(f, 0);
    width(empty) = 0x01020304;
    EXPECT_EQ(body(makeXDVGlyphArrayData(empty)), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0}));
    flush_node_list(empty);

    // Two glyphs: positions first (x, y, big-endian, signed), then the ids.
    int32_t two = new_native_word_node(f, 0);
    width(two) = 100;
    native_glyph_count(two) = 2;
    auto* info = static_cast<int32_t*>(new_glyph_info(native_glyph_info_size(2)));
    info[0] = 0;
    info[1] = -1;
    info[2] = 65536;
    info[3] = 2;
    reinterpret_cast<uint16_t*>(info + 4)[0] = 0x0102;
    reinterpret_cast<uint16_t*>(info + 4)[1] = 0xFFFF;
    native_glyph_info_ptr(two) = info;
    EXPECT_EQ(body(makeXDVGlyphArrayData(two)),
              (std::vector<uint8_t>{0, 0, 0, 100, 0, 2, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 0, 0, 0, 0, 0, 2, 1,
                                    2, 0xFF, 0xFF}));
    flush_node_list(two);

    // A word long enough to outgrow the first kilobyte of the buffer.
    int32_t wide = word(f, std::u16string(300, u'x'));
    ASSERT_EQ(native_glyph_count(wide), 300);
    EXPECT_EQ(makeXDVGlyphArrayData(wide), 6 + 10 * 300);
    EXPECT_GE(xdvBufSize, 3008);
    EXPECT_EQ(xdvBufSize % 1024, 0);
    flush_node_list(wide);
}

// A glyph in a vertical list (as stacked delimiters leave them) is placed at the list's
// left edge on its own base line, with width 0 so that nothing moves sideways.
TEST_F(XdvGlyphsTest, AGlyphInAVerticalListSitsAtTheLeftEdge) {
    int32_t f = load("[lmroman10-regular.otf]", 10 * 65536);
    ASSERT_NE(f, 0);
    int32_t g = get_node(glyph_node_size);
    type(g) = whatsit_node;
    subtype(g) = glyph_node;
    native_font(g) = static_cast<uint16_t>(f);
    native_glyph(g) = 50;
    measure_native_glyph(g, true);
    ASSERT_GT(height(g), 0);
    int32_t k = new_kern(3 * 65536);
    link(k) = g;
    int32_t box = vpackage(k, 0, 1, 0x3FFFFFFF);
    ship_out(box);
    const std::string xdv = file("texput.xdv");
    ASSERT_FALSE(xdv.empty());
    // down by the kern and the glyph's height, the font, then the glyph array.
    const std::string glyph = {char(253), 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 50};
    size_t at = xdv.find(glyph);
    ASSERT_NE(at, std::string::npos);
    const scaled down = 3 * 65536 + height(g);
    const std::string down3 = {char(159), char((down >> 16) & 0xFF), char((down >> 8) & 0xFF), char(down & 0xFF)};
    EXPECT_NE(xdv.rfind(down3, at), std::string::npos);
    EXPECT_EQ(xdv.find(char(143)), std::string::npos) << "no horizontal movement";
}

TEST_F(XdvGlyphsTest, ANonNativeFontStopsTheRun) {
    int32_t f = load("[lmroman10-regular.otf]", 10 * 65536);
    ASSERT_NE(f, 0);
    EXPECT_EXIT(make_font_def(0), ::testing::ExitedWithCode(1), "bad native font flag in `make_font_def`");
}

}  // namespace
}  // namespace qxtest
