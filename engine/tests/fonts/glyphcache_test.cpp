// The glyph box cache: boxes stored per (font, glyph), both 16-bit, and forgotten
// when a run starts (font numbers belong to one run).
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "xetex-fontinst.h"
#include "xetex-glyphcache.h"

namespace {

using namespace qx;

bool same(const GlyphBBox& a, const GlyphBBox& b) {
    return a.xMin == b.xMin && a.yMin == b.yMin && a.xMax == b.xMax && a.yMax == b.yMax;
}

TEST(GlyphBoxCache, StoredPerFontAndGlyphAndForgottenByANewRun) {
    reset_glyph_box_cache();
    const GlyphBBox first{1.0f, -2.0f, 3.0f, 4.0f};
    const GlyphBBox second{5.0f, -6.0f, 7.0f, 8.5f};
    const GlyphBBox untouched{-1.0f, -1.0f, -1.0f, -1.0f};
    cacheGlyphBBox(3, 10, &first);
    GlyphBBox box = untouched;
    EXPECT_EQ(getCachedGlyphBBox(3, 10, &box), 1);
    EXPECT_TRUE(same(box, first));
    // A miss leaves the box as it was.
    box = untouched;
    EXPECT_EQ(getCachedGlyphBBox(3, 11, &box), 0);
    EXPECT_TRUE(same(box, untouched));
    // Font and glyph are separate 16-bit halves of the key.
    cacheGlyphBBox(1, 0, &first);
    cacheGlyphBBox(0, 65535, &second);
    EXPECT_EQ(getCachedGlyphBBox(1, 0, &box), 1);
    EXPECT_TRUE(same(box, first));
    EXPECT_EQ(getCachedGlyphBBox(0, 65535, &box), 1);
    EXPECT_TRUE(same(box, second));
    // A later box replaces the earlier one.
    cacheGlyphBBox(3, 10, &second);
    EXPECT_EQ(getCachedGlyphBBox(3, 10, &box), 1);
    EXPECT_TRUE(same(box, second));
    { qxtest::EngineSession session; }
    EXPECT_EQ(getCachedGlyphBBox(3, 10, &box), 0);
    EXPECT_EQ(getCachedGlyphBBox(0, 65535, &box), 0);
}

}  // namespace
