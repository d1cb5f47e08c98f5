// TeX Live lookups: the real installation against kpsewhich, and small listings made here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qvtest/support.h"
#include "texlive_provider.h"

namespace {

using qv::providers::TexliveIndex;
using qvtest::ScopedEnv;
using qvtest::TempDir;
namespace fs = std::filesystem;

// The rewind leaves the tape at its start whatever position the read ended at, so a later reader
// sees it from the first stamp.
std::string tape_text(FILE* tape) {
    std::string text = qvtest::stream_text(tape);
    std::rewind(tape);
    return text;
}

// Rewinds the tape, checks it against `index` and leaves it rewound.
bool tape_holds(TexliveIndex& index, FILE* tape) {
    // The stamps were written through this same stream, and C requires a flush or a repositioning
    // between writing and reading it. check_dependencies reads from the current position, hence
    // the rewind before it.
    std::fflush(tape);
    std::rewind(tape);
    bool ok = index.check_dependencies(tape);
    std::rewind(tape);
    return ok;
}

// Loads `index` with QUARVELLE_LSR set to `listings`, returning what it printed.
std::string load_with(TexliveIndex& index, const std::string& listings) {
    // The variable matters only while available() triggers the load. The index remembers that it
    // has loaded, so later lookups do not consult the environment again.
    ScopedEnv lsr("QUARVELLE_LSR", listings);
    testing::internal::CaptureStderr();
    bool ok = index.available();
    std::string err = testing::internal::GetCapturedStderr();
    // This holds even when a listing could not be opened: with the variable set, such a file costs
    // one message and not the whole load.
    EXPECT_TRUE(ok);
    return err;
}

// Building a std::string from a null pointer is undefined, so a failed lookup becomes text that a
// comparison can print.
std::string or_none(const char* p) { return p ? p : "(none)"; }

// Takes kpsewhich's answers as the reference, so the index's own duplicate rules are checked
// against real listings. With the variable unset, the index also gets its list of listings from
// kpsewhich.
TEST(TexliveRealTree, NamesResolveToTheSameFileAsKpsewhich) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    ScopedEnv lsr("QUARVELLE_LSR", std::nullopt);
    TexliveIndex index;
    testing::internal::CaptureStderr();  // the installation's own duplicates are reported
    ASSERT_TRUE(index.available());
    testing::internal::GetCapturedStderr();
    EXPECT_GT(index.count(), 10000u);

    // One name of each kind the engine and the driver ask for. Most are listed once; the
    // others exercise the priority rule (latex over latex-dev, first tree over later ones).
    const char* names[] = {"plain.tex",   "xelatex.ini",  "hyphen.cfg",   "fontspec.sty", "unicode-math.sty",
                           "xetex.def",   "cmr10.tfm",    "ptmr7t.vf",    "lm-ec.enc",    "pdftex.map",
                           "cmr10.pfb",   "lmroman10-regular.otf",        "article.cls",  "ot1cmr.fd",
                           "language.dat", "t1enc.def"};
    int compared = 0;
    for (const char* name : names) {
        auto ref = qvtest::run({"kpsewhich", "-engine=xetex", name});
        ASSERT_TRUE(ref.ok()) << name;
        // Only the first output line counts, without its newline, because file_path returns a bare
        // path.
        std::string expected = ref.out.substr(0, ref.out.find('\n'));
        if (expected.empty()) continue;  // not installed here
        EXPECT_EQ(or_none(index.file_path(name, nullptr)), expected) << name;
        ++compared;
    }
    // Skipped names would let the loop pass without testing anything, so at least 12 of the 16
    // must really have been compared.
    EXPECT_GE(compared, 12);

    std::string article = or_none(index.file_path("base/article.cls", nullptr));
    EXPECT_TRUE(article.ends_with("/tex/latex/base/article.cls")) << article;
    // The text is a suffix of the article.cls path, but the character before it there is the "b"
    // of "base". A match must start right after a "/".
    EXPECT_EQ(index.file_path("ase/article.cls", nullptr), nullptr);
    // Fails by the same rule: the character before this suffix is the last letter of the directory
    // name.
    EXPECT_EQ(index.file_path("/article.cls", nullptr), nullptr);
    EXPECT_EQ(index.file_path("no-such-file-anywhere.sty", nullptr), nullptr);
    // Listings name subdirectories like files. The loader drops entries without a dot, and "base"
    // has none.
    EXPECT_EQ(index.file_path("base", nullptr), nullptr) << "directories are not indexed";
}

TEST(TexliveListing, ParsesDirectoryLinesAndBuildsSingleSlashPaths) {
    TempDir tmp;
    // Debian keeps the listings elsewhere and links them into the trees: paths follow the
    // link's own place, not its target.
    tmp.write("var/ls-R-MAIN",
              "% ls-R -- filename database for kpathsea; do not change this line.\r\n"
              "./:\r\n"
              ".:\r\n"
              "README\r\n"
              "top.cfg\r\n"
              "ls-R\r\n"
              "\r\n"
              "./tex/latex/base/:\r\n"
              "article.cls\r\n"
              "base\r\n"
              "\r\n"
              "./tex//plain:\r\n"
              "plain.tex\r\n");
    fs::create_directories(tmp / "texmf");
    fs::create_symlink("../var/ls-R-MAIN", tmp / "texmf/ls-R");
    const std::string root = (tmp / "texmf").string();

    TexliveIndex index;
    // The blank lines must be skipped, as each would otherwise be opened as a path. The doubled
    // slash leaves the root with a trailing "/", which has to be trimmed for the expected paths to
    // match.
    std::string err = load_with(index, "\r\n" + root + "//ls-R\r\n\n");
    EXPECT_EQ(err, "");
    // top.cfg, article.cls and plain.tex. README, ls-R and base contain no dot and are left out.
    EXPECT_EQ(index.count(), 3u);
    // Both "./:" and ".:" reduce to an empty directory, so the path has just one slash between
    // root and name.
    EXPECT_EQ(or_none(index.file_path("top.cfg", nullptr)), root + "/top.cfg");
    EXPECT_EQ(or_none(index.file_path("article.cls", nullptr)), root + "/tex/latex/base/article.cls");
    EXPECT_EQ(or_none(index.file_path("plain.tex", nullptr)), root + "/tex/plain/plain.tex");
    EXPECT_EQ(or_none(index.file_path("latex/base/article.cls", nullptr)), root + "/tex/latex/base/article.cls");
    EXPECT_EQ(index.file_path("README", nullptr), nullptr);
    // The header line contains a dot, so without its own check the loader would index it as a file
    // name.
    EXPECT_EQ(index.file_path("% ls-R -- filename database for kpathsea; do not change this line.", nullptr),
              nullptr);
}

TEST(TexliveListing, UnreadableListingIsSkippedAndTheOthersAreRead) {
    TempDir tmp;
    auto good = tmp.write("b/ls-R", "./tex:\nfound.sty\n");
    // Folder a is not created, so opening this listing fails with ENOENT. It comes first to show
    // that the loader goes on to the next one.
    const std::string missing = (tmp / "a/ls-R").string();
    TexliveIndex index;
    std::string err = load_with(index, missing + "\n" + good.string());
    EXPECT_NE(err.find("Cannot open file: No such file or directory\nFile: " + missing + "\n"), std::string::npos)
        << err;
    EXPECT_EQ(or_none(index.file_path("found.sty", nullptr)), (tmp / "b/tex/found.sty").string());
}

// Each case loads listings that all name x.sty, then checks which path won and which reason was
// printed. The messages show the two directory tails left after the common leading components are
// removed, for example "xelatex/foo" against "latex/foo/x.sty" once "tex/" is gone.
TEST(TexliveListing, PriorityOfDuplicateNames) {
    struct Case {
        const char* what;
        std::vector<std::string> listings;  // one per tree: a/ls-R, b/ls-R, ...
        const char* expected;               // path of x.sty below the temporary folder
        const char* message;                // a line the loader prints
    };
    // The older tail ends in the file name and the newer one does not. In the deeper directory
    // case "tex/latex" is common to both, leaving "x.sty" and "sub"; neither begins with a rank
    // word, so they tie and the older entry stays.
    const Case cases[] = {
        {"xelatex listed after latex wins",
         {"./tex/latex/foo:\nx.sty\n./tex/xelatex/foo:\nx.sty\n"},
         "a/tex/xelatex/foo/x.sty",
         "xelatex/foo has priority over latex/foo/x.sty\n"},
        {"xelatex listed first stays",
         {"./tex/xelatex/foo:\nx.sty\n./tex/latex/foo:\nx.sty\n"},
         "a/tex/xelatex/foo/x.sty",
         "latex/foo does not have priority over xelatex/foo/x.sty\n"},
        {"latex ranks before xetex",
         {"./tex/xetex/foo:\nx.sty\n./tex/latex/foo:\nx.sty\n"},
         "a/tex/latex/foo/x.sty",
         "latex/foo has priority over xetex/foo/x.sty\n"},
        {"xetex ranks before generic",
         {"./tex/generic:\nx.sty\n./tex/xetex:\nx.sty\n"},
         "a/tex/xetex/x.sty",
         "xetex has priority over generic/x.sty\n"},
        {"a rank word must be a whole component",
         {"./tex/latex-dev/base:\nx.sty\n./tex/generic/base:\nx.sty\n"},
         "a/tex/generic/base/x.sty",
         "generic/base has priority over latex-dev/base/x.sty\n"},
        {"two ordinary directories: the first stays",
         {"./tex/misc/one:\nx.sty\n./tex/misc/two:\nx.sty\n"},
         "a/tex/misc/one/x.sty",
         "two does not have priority over one/x.sty\n"},
        {"a deeper directory of the same branch does not win",
         {"./tex/latex:\nx.sty\n./tex/latex/sub:\nx.sty\n"},
         "a/tex/latex/x.sty",
         "sub does not have priority over x.sty\n"},
        {"the first tree wins across trees",
         {"./tex/latex/base:\nx.sty\n", "./tex/xelatex/base:\nx.sty\n"},
         "a/tex/latex/base/x.sty",
         "rank: root differ, skipping\n"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        std::string listings;
        char tree = 'a';
        for (const auto& text : c.listings) {
            // The order in which paths are appended is the order of loading, which is what decides
            // between trees.
            listings += tmp.write(std::string(1, tree++) + "/ls-R", text).string() + "\n";
        }
        TexliveIndex index;
        std::string err = load_with(index, listings);
        EXPECT_EQ(or_none(index.file_path("x.sty", nullptr)), (tmp / c.expected).string()) << c.what;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << "\n" << err;
        // A duplicate either redirects the existing cell or is dropped, so the count stays at one
        // name.
        EXPECT_EQ(index.count(), 1u) << c.what;
    }
}

// Growth starts when three times the count reaches twice the cells: 3 * 174,763 = 524,289 passes 2
// * 262,144 = 524,288. The names after that go into the larger table, so both moved and newly
// added cells are looked up.
TEST(TexliveListing, TableGrowsPastTwoThirdsAndKeepsEveryName) {
    TempDir tmp;
    constexpr int kNames = 200000;  // more than two thirds of 262,144 cells
    std::string listing = "./tex/many:\n";
    for (int i = 0; i < kNames; ++i) listing += "f" + std::to_string(i) + ".tex\n";
    tmp.write("t/ls-R", listing);
    TexliveIndex index;
    load_with(index, (tmp / "t/ls-R").string());
    EXPECT_EQ(index.count(), static_cast<size_t>(kNames));
    // One doubling is enough: 2^19 is 524,288 cells, and the next growth would need 349,526 names.
    EXPECT_EQ(index.pow(), 19u);
    const std::string dir = (tmp / "t/tex/many/").string();
    // Mismatches are counted so that a broken table gives one failure and not up to 200,000.
    int wrong = 0;
    for (int i = 0; i < kNames; ++i) {
        std::string name = "f" + std::to_string(i) + ".tex";
        const char* p = index.file_path(name.c_str(), nullptr);
        if (!p || dir + name != p) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
}

// A small tree with two real files and an open tape. The files have to exist on disk because
// stamps come from stat, while names are resolved through the listing alone.
class TexliveStamps : public testing::Test {
protected:
    void SetUp() override {
        tmp.write("t/tex/a.sty", "first");
        tmp.write("t/tex/sub/b.sty", "second");
        write_listing("");
        tape = std::tmpfile();
        ASSERT_NE(tape, nullptr);
    }
    void TearDown() override { std::fclose(tape); }
    // `extra` lands under ./tex, and each line in it must end with a newline or it would run into
    // the next directory line. An index that has already loaded does not notice the rewrite.
    void write_listing(const std::string& extra) {
        tmp.write("t/ls-R", "./tex:\na.sty\nsub\n" + extra + "./tex/sub:\nb.sty\n");
    }
    std::string listing() const { return (tmp / "t/ls-R").string(); }

    TempDir tmp;
    FILE* tape = nullptr;
};

TEST_F(TexliveStamps, TapeHoldsUntilAFileChanges) {
    TexliveIndex index;
    load_with(index, listing());
    ASSERT_NE(index.file_path("a.sty", tape), nullptr);
    ASSERT_NE(index.file_path("sub/b.sty", tape), nullptr);
    // A failed lookup is recorded too, as -1:-1, so that the tape also depends on the file staying
    // absent.
    ASSERT_EQ(index.file_path("missing.sty", tape), nullptr);
    std::fputs("=fmt-length 4096\n", tape);

    struct stat a, b;
    ASSERT_EQ(stat((tmp / "t/tex/a.sty").c_str(), &a), 0);
    ASSERT_EQ(stat((tmp / "t/tex/sub/b.sty").c_str(), &b), 0);
    // The sizes 5 and 6 are the lengths of "first" and "second". Names appear exactly as they were
    // asked for, with "sub/" kept, because the check looks them up again from this text.
    EXPECT_EQ(tape_text(tape), "a.sty\n5:" + std::to_string(a.st_mtime) + "\nsub/b.sty\n6:" +
                                   std::to_string(b.st_mtime) + "\nmissing.sty\n-1:-1\n=fmt-length 4096\n");
    EXPECT_TRUE(tape_holds(index, tape));

    // Same size, other modification time.
    struct timeval times[2] = {{a.st_mtime - 100, 0}, {a.st_mtime - 100, 0}};
    ASSERT_EQ(utimes((tmp / "t/tex/a.sty").c_str(), times), 0);
    EXPECT_FALSE(tape_holds(index, tape));
    // Putting the old time back makes the tape hold again, since size and whole seconds are
    // compared and the contents are not read.
    times[0].tv_sec = times[1].tv_sec = a.st_mtime;
    ASSERT_EQ(utimes((tmp / "t/tex/a.sty").c_str(), times), 0);
    EXPECT_TRUE(tape_holds(index, tape));

    // Other size.
    qvtest::write_file(tmp / "t/tex/sub/b.sty", "second, longer");
    // The file went from 6 to 14 bytes, so the stamp differs even if the rewrite falls within the
    // same second.
    EXPECT_FALSE(tape_holds(index, tape));
}

TEST_F(TexliveStamps, MissingNameHoldsUntilTheFileIsAdded) {
    {
        TexliveIndex index;
        load_with(index, listing());
        EXPECT_EQ(index.file_path("late.sty", tape), nullptr);
        std::fputs("=fmt-length 1\n", tape);
        // The name is still unresolved, so its fresh stamp is -1:-1 again and equals the recorded
        // one.
        EXPECT_TRUE(tape_holds(index, tape));
    }
    tmp.write("t/tex/late.sty", "here now");
    // The file alone would change nothing: lookups go through the listing, so the name has to be
    // listed before it can resolve.
    write_listing("late.sty\n");
    TexliveIndex later;  // a later process sees the new listing
    load_with(later, listing());
    EXPECT_FALSE(tape_holds(later, tape));
}

TEST_F(TexliveStamps, TapesWithoutValidStampsDoNotHold) {
    TexliveIndex index;
    load_with(index, listing());
    // A closing line alone yields no stamps, and at least one is required. In the damaged tape
    // "five" is not a number, so reading stops at "a.sty", which is not the closing line.
    const char* tapes[] = {
        "",
        "=fmt-length 4096\n",
        "a.sty\nfive:six\n=fmt-length 4096\n",  // damaged stamp
    };
    for (const char* text : tapes) {
        FILE* t = std::tmpfile();
        ASSERT_NE(t, nullptr);
        std::fputs(text, t);
        std::rewind(t);
        EXPECT_FALSE(index.check_dependencies(t)) << text;
        std::fclose(t);
    }
    // A valid stamp followed by damage is still refused.
    index.file_path("a.sty", tape);
    // "junk" is taken for a name with no stamp line after it. Parsing stops there, and the good
    // record before it does not rescue the tape.
    std::fputs("junk\n", tape);
    EXPECT_FALSE(tape_holds(index, tape));
}

// A stand-in kpsewhich in a folder of its own, first on PATH.
TEST(TexliveKpsewhich, FailingOrMissingKpsewhichLeavesTexLiveUnavailable) {
    TempDir tmp;
    auto listing = tmp.write("t/ls-R", "./tex:\na.sty\n");
    // The script prints a usable listing before it fails, so the test shows that the exit status
    // overrides output that was already read.
    auto script = tmp.write("bin/kpsewhich", "#!/bin/sh\necho " + listing.string() + "\nexit 3\n");
    // The owner needs execute permission for the script to be started as a program.
    fs::permissions(script, fs::perms::owner_all);
    ScopedEnv lsr("QUARVELLE_LSR", "");
    {
        ScopedEnv path("PATH", (tmp / "bin").string());
        TexliveIndex index;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(index.available());
        EXPECT_EQ(index.file_path("a.sty", nullptr), nullptr);
        EXPECT_EQ(index.file_path("a.sty", nullptr), nullptr);
        // 768 is the raw wait status for exit code 3, that is 3 * 256. It appears once because a
        // failed load is not retried, while each of the two file_path calls prints its own line.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Exit code: 768\nTeXlive is not available\nTeXlive is not available\n");
    }
    {
        // Relative PATH entries are never searched.
        ScopedEnv path("PATH", "bin:" + (tmp / "none").string());
        TexliveIndex index;
        testing::internal::CaptureStderr();
        fs::path old = fs::current_path();
        // From here the relative entry "bin" does lead to the script, so a search that accepted
        // relative entries would find it and the test would fail.
        fs::current_path(tmp.path());
        EXPECT_FALSE(index.available());
        // The working directory belongs to the whole process, so it is put back before the
        // temporary folder goes away and other tests run.
        fs::current_path(old);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "popen: No such file or directory\n");
    }
}

}  // namespace
