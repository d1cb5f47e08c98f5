// Carried tool files and discards: what earlier jobs left in build.tmp.
#include "carried.h"

#include <gtest/gtest.h>

#include "owndir.h"
#include "qvtest/support.h"

using namespace vornd::auth;
namespace fs = std::filesystem;

namespace {

// The parent folders are made first, so a name such as chapters/intro.tex needs no setup. The
// default content serves the tests where only a file's presence counts.
void put(const fs::path& p, const std::string& content = "x") {
    fs::create_directories(p.parent_path());
    qvtest::write_file(p, content);
}

TEST(Carried, RespelledForBase) {
    // The predicates stand for a folder that tells case apart (none) and one that does not (all).
    // An exact match needs neither; main.bbl passes for the base Main only under all, and comes
    // back spelled Main.bbl.
    auto none = [](const std::string&) { return false; };
    auto all = [](const std::string&) { return true; };
    EXPECT_EQ(respelled_for_base("main.bbl", "main", {}, none), "main.bbl");
    EXPECT_EQ(respelled_for_base("main.bbl", "Main", {}, all), "Main.bbl");
    EXPECT_EQ(respelled_for_base("main.bbl", "Main", {}, none), std::nullopt);           // case respected
    EXPECT_EQ(respelled_for_base("main.bbl", "Main", {"Main.bbl"}, all), std::nullopt);  // a different file
    // The stem differs by more than case, so even all cannot make it match.
    EXPECT_EQ(respelled_for_base("other.bbl", "Main", {}, all), std::nullopt);
}

// A blx name needs digits, and only digits, between base and "-blx": main12 passes, main and
// main1x do not. The stem drops .run.xml whole but otherwise only the last extension. A shared
// prefix does not make ab.aux a file of root a.
TEST(Carried, OtherRootsAndBlxNames) {
    EXPECT_TRUE(is_blx_name("main12-blx.aux", "main", ".aux"));
    EXPECT_FALSE(is_blx_name("main-blx.aux", "main", ".aux"));
    EXPECT_FALSE(is_blx_name("main1x-blx.aux", "main", ".aux"));
    EXPECT_EQ(family_stem("a.run.xml"), "a");
    EXPECT_EQ(family_stem("a.b.aux"), "a.b");
    EXPECT_TRUE(of_other_root("a.aux", {"a"}));
    EXPECT_TRUE(of_other_root("a1-blx.bbl", {"a"}));
    EXPECT_FALSE(of_other_root("ab.aux", {"a"}));
}

TEST(Carried, TwoRootsInOneBuildFolder) {
    qvtest::TempDir d;
    for (const char* f :
         {"a.log", "a.idx", "a.aux", "a.bbl", "a1-blx.aux", "b.log", "b.idx", "b.bcf", "b.bbl", "b.ind"})
        put(d / f);
    // For base b, b's old requests (.idx, .bcf) are deleted and its tool outputs (.bbl, .ind)
    // taken, while a's request stays on disk and is listed as held.
    auto c = CarriedToolFiles::take(d.path(), "b");
    EXPECT_EQ(c.other_roots, (std::vector<std::string>{"a"}));
    // a1-blx.aux is not spelled for the base b: neither held, removed nor taken.
    EXPECT_EQ(c.held, (std::vector<std::string>{"a.idx"}));
    EXPECT_TRUE(fs::exists(d / "a.idx"));
    EXPECT_TRUE(fs::exists(d / "a1-blx.aux"));
    EXPECT_FALSE(fs::exists(d / "b.idx"));  // this job's earlier requests are removed
    EXPECT_FALSE(fs::exists(d / "b.bcf"));
    EXPECT_EQ(c.taken, (std::vector<fs::path>{"b.bbl", "b.ind"}));
    EXPECT_EQ(c.main_bbl, fs::path("b.bbl"));
    // A pass of b writes a.idx (an index named a) beside an earlier a.ind.
    put(d / "a.ind");
    // Writing a.idx makes that request this job's own, so it leaves held and the a.ind beside it
    // is taken. The pass wrote b.ind itself, so that is no longer a carried file.
    c.note_written(d.path(), "b", {"a.idx", "b.ind"});
    EXPECT_TRUE(c.held.empty());
    EXPECT_EQ(c.taken, (std::vector<fs::path>{"b.bbl", "a.ind"}));
}

TEST(Carried, RetireUnrequestedOutputsOnce) {
    qvtest::TempDir d;
    put(d / "main.bbl", "% $ biblatex auxiliary file $\n% $ biblatex bbl format version 3.2 $\n");
    put(d / "main.ind");
    auto c = CarriedToolFiles::take(d.path(), "main");
    // Stands in for the real version reader, keyed on the header written into main.bbl above.
    auto version = [](std::string_view b) -> std::optional<std::string> {
        if (b.find("bbl format version") != std::string_view::npos) return "3.2";
        return std::nullopt;
    };
    // Plain bibtex databases wanted: the biblatex .bbl and the unrequested .ind retire.
    auto out = c.retire_unrequested(d.path(), "main", {"refs"}, version);
    EXPECT_EQ(out, (std::vector<fs::path>{"main.bbl", "main.ind"}));
    // A retired file is not reported a second time.
    EXPECT_TRUE(c.retire_unrequested(d.path(), "main", {"refs"}, version).empty());
}

TEST(Discards, ReadOutputRestartsUnreadOneIsRemoved) {
    qvtest::TempDir d;
    put(d / "main.bbl");
    put(d / "read.log", "(./main.bbl)\n");
    put(d / "unread.log", "nothing here\n");
    Discards read;
    // The read case has to run first: it leaves main.bbl on disk, and the unread case below then
    // deletes it.
    read.apply(d.path(), d / "read.log", {"main.bbl"});
    EXPECT_TRUE(read.restart);
    EXPECT_TRUE(fs::exists(d / "main.bbl"));
    Discards unread;
    unread.apply(d.path(), d / "unread.log", {"main.bbl"});
    EXPECT_FALSE(unread.restart);
    EXPECT_TRUE(unread.removed);
    EXPECT_FALSE(fs::exists(d / "main.bbl"));
}

TEST(Discards, WhatCountsAsReadingAFile) {
    struct Row {
        const char* log;
        bool reads;
    };
    // The name counts after an opening parenthesis or quote, with or without "./" and in either
    // case, unless the next character extends it, as 2 or -x does; a final full stop does not. An
    // earlier \openout of the same file rules the read out, since the pass then reads its own
    // output.
    for (const Row& r : {Row{"(./main.bbl)", true}, Row{"(main.bbl", true}, Row{"\"main.bbl\"", true},
                         Row{"\\openout3 = `main.bbl'. (./main.bbl)", false}, Row{"xmain.bbl", false},
                         Row{"(main.bbl2", false}, Row{"main.bbl at the start", false}, Row{"(./MAIN.BBL)", true},
                         Row{"(main.bbl-x", false}, Row{"(main.bbl.", true}})
        EXPECT_EQ(log_reads(r.log, "main.bbl"), r.reads) << r.log;
}

TEST(Discards, HeldFilesError) {
    EXPECT_FALSE(held_files_error({}));
    auto one = held_files_error({"main.ind"});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->message,
              "main.ind is held open by another program and could not be removed: an earlier compile wrote it, so this "
              "PDF may show an out-of-date index. Compile again once nothing holds it.");
    // Unsorted and with a duplicate: the message names each file once, in sorted order, and
    // switches to the plural.
    auto two = held_files_error({"main.bbl", "main.aux", "main.bbl"});
    ASSERT_TRUE(two);
    EXPECT_EQ(two->message,
              "main.aux, main.bbl are held open by another program and could not be removed: an earlier compile wrote "
              "them, so this PDF may show an out-of-date cross-references, contents or lists and bibliography. Compile "
              "again once nothing holds them.");
}

TEST(Carried, PurgeKeepsTheImageAndTheFamily) {
    qvtest::TempDir dir;
    // A subfolder, because the manifest lies beside the build folder and so still falls inside the
    // temporary one.
    const fs::path d = dir / "build.tmp";
    put(image_manifest(d), "chapters/intro.tex\n");
    put(d / "chapters/intro.tex");
    put(d / "notes.tex");
    put(d / "style.sty");
    put(d / "main.aux");
    put(d / "fig.png");
    // With true, the manifest's entries are spared; the unlisted .tex and .sty count as an earlier
    // job's leftovers.
    purge_carried_inputs(d, true);
    EXPECT_TRUE(fs::exists(d / "chapters/intro.tex"));
    EXPECT_FALSE(fs::exists(d / "notes.tex"));
    EXPECT_FALSE(fs::exists(d / "style.sty"));
    EXPECT_TRUE(fs::exists(d / "main.aux"));
    EXPECT_TRUE(fs::exists(d / "fig.png"));
}

}  // namespace
