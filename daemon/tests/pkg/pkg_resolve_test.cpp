// Package resolution without a managed tree: the owner tie-break, the search pattern of a
// file name, .blg and missfont.log evidence, and babel options read through TeX Live's own
// kpsewhich (Debian's TeX Live 2022 babel files declare no definition file).
#include <gtest/gtest.h>

#include "log_capture.h"
#include "pkg_install.h"
#include "qvtest/support.h"
#include "sys.h"

namespace vornd::pkg {
namespace {

using pkg_detect::Needs;
namespace fs = std::filesystem;

TEST(Resolve, ChooseOwnerShortestThenByteOrder) {
    vornd_test::LogCapture logs;
    // ab and zz tie at two letters and bar is longer, so byte order decides for ab. The log line
    // shows the owners in that sorted order, not as passed in.
    auto c = choose_owner("p", {{"bar", "f"}, {"zz", "f"}, {"ab", "f"}});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->first, "ab");
    EXPECT_EQ(logs.lines("info").at(0),
              R"(pkg index collision: "p" -> [("ab", "f"), ("zz", "f"), ("bar", "f")]; chose ("ab", "f"))");
    EXPECT_EQ(choose_owner("p", {{"one", "g"}})->second, "g");
}

TEST(Resolve, SearchPatternEscapesEveryMetacharacter) {
    // The hyphen and the dot are escaped as well, so a file name matches only itself when used as
    // a pattern.
    EXPECT_EQ(search_escape("foo-bar.sty"), "foo\\-bar\\.sty");
    EXPECT_EQ(search_escape("a+b(c)[d]{e}^$#&~|*?\\"), "a\\+b\\(c\\)\\[d\\]\\{e\\}\\^\\$\\#\\&\\~\\|\\*\\?\\\\");
}

TEST(Resolve, BlgAndMissfontEvidence) {
    qvtest::TempDir d;
    d.write("refs.blg", "I couldn't open style file vornstyle.bst\n");
    // Neither the upper-case extension nor the folder named dir.blg may count as evidence, which
    // leaves one entry below.
    d.write("refs.BLG", "I couldn't open style file upper.bst\n");
    fs::create_directories(d / "dir.blg");
    pkg_detect::List out;
    // Without a bibliography tool in this run, a .blg file is left from an earlier one and must
    // not be read as evidence.
    collect_blg(out, d.path(), std::nullopt);
    EXPECT_TRUE(out.empty()) << "no bibliography tool ran";
    collect_blg(out, d.path(), "bibtex");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].needs, Needs::file("vornstyle.bst"));
    EXPECT_TRUE(fs::exists(d / "refs.blg"));

    qvtest::TempDir other;
    d.write("missfont.log", "mktextfm vornfont10\n");
    other.write("missfont.log", "mktextfm vornfont10\nmktexpk --mfmode / vornother\n");
    pkg_detect::List fonts;
    // Both folders are read and both logs removed. kpathsea appends to missfont.log, so a log left
    // behind would report the same fonts again after a later compile.
    collect_missfont(fonts, d.path(), other.path());
    EXPECT_EQ(fonts.size(), 4u);
    EXPECT_FALSE(fs::exists(d / "missfont.log"));
    EXPECT_FALSE(fs::exists(other / "missfont.log"));
}

struct Babel : ::testing::Test {
    InstallCtx ctx;
    qvtest::TempDir logs_dir{"logs"};
    void SetUp() override {
        auto kpse = sys::find_program("kpsewhich");
        if (!kpse) QVTEST_SKIP_MISSING("kpsewhich missing: babel options not tested");
        ctx.tools.kpsewhich = *kpse;
        ctx.tl_root = logs_dir.path();
        // With no index available, normalize_babel has to find the babel files through kpsewhich.
        ctx.index_state.kind = IndexState::Kind::Unavailable;
    }
    pkg_detect::List one(const std::string& option) {
        pkg_detect::List l;
        pkg_detect::push(l, "babel", option, Needs::babel(option));
        return l;
    }
};

TEST_F(Babel, WithoutIndexAFileWithoutDefinitionNameLooksForTheLdf) {
    if (qvtest::run({"kpsewhich", "babel-greek.tex"}).out.empty())
        QVTEST_SKIP_MISSING("no babel-greek.tex in TeX Live");
    auto l = one("Greek");
    ctx.normalize_babel(l, logs_dir.path(), nullptr);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].needs, Needs::file("Greek.ldf")) << "the option as written";
    auto missing = one("vornnolang");
    ctx.normalize_babel(missing, logs_dir.path(), nullptr);
    // Without any babel file for the option, the fallback is the same: the option's name with
    // .ldf.
    EXPECT_EQ(missing.at(0).needs, Needs::file("vornnolang.ldf"));
}

TEST_F(Babel, DefinitionNamesAndPureIniLocales) {
    // A tree of our own: kpsewhich finds babel files through TEXMFAUXTREES.
    qvtest::TempDir tree{"babeltree"};
    fs::create_directories(tree / "tex/generic/babel");
    // Spaces around the declared name are trimmed, which gives vorngooddef.ldf. The next two names
    // are invalid, one for its leading hyphen and one for its inner space.
    tree.write("tex/generic/babel/babel-vorngood.tex", "\\BabelDefinitionFile{x}{ vorngooddef }\n");
    tree.write("tex/generic/babel/babel-vornevil.tex", "\\BabelDefinitionFile{x}{-evil}\n");
    tree.write("tex/generic/babel/babel-vornspace.tex", "\\BabelDefinitionFile{x}{a b}\n");
    ::setenv("TEXMFAUXTREES", (tree.path().string() + "/,").c_str(), 1);
    // VornGood must find babel-vorngood.tex, so the file is looked up in lower case, unlike the
    // Greek.ldf fallback, which keeps the option as written.
    pkg_detect::List l = one("VornGood");
    pkg_detect::push(l, "babel", "vornevil", Needs::babel("vornevil"));
    pkg_detect::push(l, "babel", "vornspace", Needs::babel("vornspace"));
    ctx.normalize_babel(l, logs_dir.path(), nullptr);
    ::unsetenv("TEXMFAUXTREES");
    ASSERT_EQ(l.size(), 1u) << "declared but invalid names are pure-ini locales";
    EXPECT_EQ(l[0].needs, Needs::file("vorngooddef.ldf"));
}

TEST(Resolve, PackageNeedsAndInstallableByIndex) {
    InstallCtx ctx;
    auto parsed = pkg_index::parse_index(R"({"meta":{"schema":1,"release":"2025"},"files":{"a.sty":"pa"}})");
    ctx.index_state.kind = IndexState::Kind::Loaded;
    ctx.index_state.index = std::make_unique<pkg_index::FileIndex>(std::move(*parsed.index));
    ctx.index_state.packages = {"pa"};
    vornd_test::LogCapture logs;
    // hyphen-x is not among the known packages, so it cannot be resolved. The context remembers
    // this, and the second call adds no warning.
    pkg_detect::Detected named{"hyphen-x", Needs::package("hyphen-x"), "babel-hyphen"};
    EXPECT_FALSE(ctx.resolve(named, ".", nullptr));
    EXPECT_FALSE(ctx.resolve(named, ".", nullptr));
    EXPECT_EQ(logs.lines("warning").size(), 1u) << "reported once, then unmappable";
    // The index is keyed by base name, so the folder is dropped for both the lookup and the file
    // verified afterwards.
    pkg_detect::Detected path{"styles/a.sty", Needs::file("styles/a.sty"), "style"};
    auto r = ctx.resolve(path, ".", nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->package, "pa");
    EXPECT_EQ(r->verify_file, "a.sty");
    EXPECT_FALSE(ctx.resolve({"", Needs::any_of({}, ""), "font"}, ".", nullptr)) << "no candidates: unmappable";
    // Babel and bitmap font needs pass without an index entry of their own; a plain file such as
    // z.sty has to be listed.
    EXPECT_TRUE(ctx.installable_by_index({"b", Needs::babel("b"), "babel"}, nullptr));
    EXPECT_TRUE(ctx.installable_by_index({"f", Needs::bitmap_font("f"), "pkfont"}, nullptr));
    EXPECT_FALSE(ctx.installable_by_index({"z.sty", Needs::file("z.sty"), "style"}, nullptr));
}

}  // namespace
}  // namespace vornd::pkg
