// The bitmap-font table: its text format, the table generated from the local TeX Live tree,
// and the rewriting of bitmap-font detections into the map files that cure them.
#include <gtest/gtest.h>

#include <algorithm>

#include "log_capture.h"
#include "pkg_fontmap.h"
#include "pkg_install.h"
#include "qvtest/support.h"

namespace vornd::pkg_fontmap {
namespace {

using pkg_detect::Needs;

TEST(FontMap, TextFormat) {
    auto t = FontMapTable::parse("# snapshot: one\n  # snapshot:  two  \n# other\n\na.map x y\nb.map y z\nc.map\n");
    EXPECT_EQ(t.snapshot, "two");
    EXPECT_EQ(t.map_file("x"), "a.map");
    EXPECT_EQ(t.map_file("y"), "a.map") << "the first row that lists a name keeps it";
    EXPECT_EQ(t.map_file("z"), "b.map");
    EXPECT_FALSE(t.map_file("X")) << "exact, case-sensitive";
    EXPECT_EQ(t.fonts.size(), 3u);
    EXPECT_EQ(FontMapTable::parse("a.map x\n").snapshot, "");
}

TEST(FontMap, EmbeddedTableHasTheQuotedRows) {
    const auto t = FontMapTable::parse(embedded_text());
    EXPECT_EQ(t.snapshot, "debian-texlive-2022");
    // The rows the table format's reference names, each with exactly these fonts.
    const std::vector<std::vector<std::string>> rows = {
        {"yhmath.map", "yrcmex10"},
        {"yfrak.map", "yfrak", "ygoth", "yswab"},
        {"rsfs.map", "rsfs10", "rsfs5", "rsfs7"},
        {"esint.map", "esint10"},
        {"wasy.map", "wasy10", "wasy5", "wasy6", "wasy7", "wasy8", "wasy9", "wasyb10", "wasysl10"},
        {"stmaryrd.map", "stmary10", "stmary5", "stmary6", "stmary7", "stmary8", "stmary9"},
    };
    for (const auto& row : rows) {
        std::vector<std::string> listed;
        for (const auto& [tfm, map] : t.fonts)
            if (map == row[0]) listed.push_back(tfm);
        std::vector<std::string> want(row.begin() + 1, row.end());
        std::sort(listed.begin(), listed.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(listed, want) << row[0];
    }
    // T1 text in Computer Modern is cured by cm-super's map, under TeX Live's name.
    for (const char* tfm : {"ecrm1000", "ecti1000", "ecbx1200"}) EXPECT_EQ(t.map_file(tfm), "cm-super-t1.map") << tfm;
    EXPECT_EQ(t.map_file("tcrm1000"), "cm-super-ts1.map");
    EXPECT_EQ(t.map_file("cmr10"), "cm.map");
}

TEST(FontMap, NormalizeRewritesOrDrops) {
    pkg_detect::List l;
    pkg_detect::push(l, "style", "a.sty", Needs::file("a.sty"));
    for (const char* f : {"wasy10", "vornnofont", "wasy5", "cmr10"}) pkg_detect::push(l, "pkfont", f, Needs::bitmap_font(f));
    pkg::normalize_bitmap_fonts(l);
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0].needs, Needs::file("a.sty"));
    EXPECT_EQ(l[1].needs, Needs::file("wasy.map"));
    EXPECT_EQ(l[1].evidence, "wasy10");
    EXPECT_EQ(l[2].needs, Needs::file("wasy.map")) << "two fonts of one map stay two items";
    EXPECT_EQ(l[3].needs, Needs::file("cm.map"));
}

TEST(FontMap, LoadFromAFile) {
    qvtest::TempDir d;
    vornd_test::LogCapture logs;
    auto missing = load(d / "none.txt");
    EXPECT_EQ(missing.snapshot, "debian-texlive-2022");
    ASSERT_FALSE(logs.lines("warning").empty());
    EXPECT_TRUE(logs.lines("warning")[0].starts_with("VORND_FONTMAP_FILE=")) << logs.lines("warning")[0];
    EXPECT_TRUE(logs.lines("warning")[0].ends_with("; using the embedded table"));
    d.write("empty.txt", "");
    auto empty = load(d / "empty.txt");
    EXPECT_TRUE(empty.fonts.empty());
    EXPECT_EQ(logs.lines("warning").size(), 1u);
}

}  // namespace
}  // namespace vornd::pkg_fontmap
