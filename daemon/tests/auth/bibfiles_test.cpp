// The bibliography steps' file logic: \bibdata and \@input, database resolution, the
// signature, the .bbl after a failure, veto notes, .bcf datasources and .bbl versions.
#include <gtest/gtest.h>

#include "biber.h"
#include "bibtex.h"
#include "logtext.h"
#include "passloop.h"
#include "phases.h"
#include "qvtest/support.h"

using namespace vornd::auth;
namespace fs = std::filesystem;

namespace {

void put(const fs::path& p, const std::string& content = "x") {
    fs::create_directories(p.parent_path());
    qvtest::write_file(p, content);
}

TEST(Bibtex, BibdataNames) {
    // Blank items between commas and an empty group give no name, and leading spaces or a carriage
    // return at the line's end do not matter: the first line yields refs and more.
    EXPECT_EQ(bibdata_names("\\bibdata{refs, ,more}\n\\bibdata{}\n  \\bibdata{x}  \r\n"),
              (std::vector<std::string>{"refs", "more", "x"}));
}

TEST(Bibtex, InputClosureIsBoundedAndDoesNotLoop) {
    // The build folder one below the test's own, so that the file beside it is the test's too.
    qvtest::TempDir top;
    const fs::path d = top / "build";
    // main.aux inputs itself and a.aux inputs it back, so the walk ends only if a file already
    // seen is not followed again. outside.aux does exist above the build folder, so it is left out
    // for where it lies and not for being absent.
    put(d / "main.aux", "\\@input{main.aux}\n\\@input{a.aux}\n\\bibdata{r}\n");
    put(d / "a.aux", "\\@input{main.aux}\n\\bibdata{s,r}\n\\@input{../outside.aux}\n");
    put(top / "outside.aux", "\\bibdata{stolen}\n");
    auto c = aux_input_closure(d / "main.aux", d);
    ASSERT_EQ(c.files.size(), 2u);
    EXPECT_FALSE(c.truncated);
    auto [names, units] = c.bibdata();
    EXPECT_EQ(names, (std::vector<std::string>{"r", "s"}));
    EXPECT_EQ(units, (std::vector<std::string>{"main.aux", "a.aux"}));

    // None of the 140 files exists, so it is the number of \@input lines alone that sets
    // truncated.
    std::string many;
    for (int i = 0; i < 140; ++i) many += "\\@input{f" + std::to_string(i) + ".aux}\n";
    put(d / "big.aux", many);
    auto t = aux_input_closure(d / "big.aux", d);
    EXPECT_TRUE(t.truncated);
}

TEST(Bibtex, ResolutionLiteralScanAndMissing) {
    qvtest::TempDir d;
    put(d / "src/Refs.BIB", "@book{x,title={t}}");
    put(d / "src/lit.bib", "@book{x,title={t}}");
    // Without kpsewhich the search goes through the folder itself: lit is found as lit.bib,
    // refs.bib only by ignoring case, and gone is reported with the extension added.
    auto r = resolve_bibdata_all_in({"lit", "refs.bib", "gone"}, d / "build", {d / "src"}, std::nullopt, "");
    ASSERT_EQ(r.resolved.size(), 2u);
    EXPECT_EQ(r.resolved[0].how, "literal path");
    EXPECT_EQ(r.resolved[1].how, "case-insensitive scan -> " + (d / "src/Refs.BIB").string());
    EXPECT_EQ(r.missing, (std::vector<std::string>{"gone.bib"}));
    // Case differences are found by the scan, but only for the whole name with ".bib" appended.
    auto s = resolve_bibdata_all_in({"Refs.BIB"}, d / "build", {d / "src"}, std::nullopt, "");
    EXPECT_EQ(s.missing, (std::vector<std::string>{"Refs.BIB.bib"}));
    EXPECT_TRUE(casefold_find(d / "src", "refs.bib"));
    EXPECT_FALSE(casefold_find(d / "src", "./"));
}

TEST(Bibtex, ResolutionThroughKpsewhichSkipsTheScan) {
    auto kpse = qvtest::find_on_path("kpsewhich");
    if (!kpse) QVTEST_SKIP_MISSING("kpsewhich is not installed");
    qvtest::TempDir d;
    put(d / "src/Refs.bib", "@book{x,title={t}}");
    fs::create_directories(d / "build");
    // With kpsewhich at hand its answer is final: Refs.bib is there but refs counts as missing.
    // The name -version must come back as a missing database, not be taken as an option that
    // prints a version.
    auto r = resolve_bibdata_all_in({"refs", "-version"}, d / "build", {d / "src"}, *kpse, "");
    EXPECT_EQ(r.missing, (std::vector<std::string>{"refs.bib", "-version.bib"}));
}

TEST(Bibtex, MaterializePathCarryingNames) {
    qvtest::TempDir d;
    put(d / "src/bib/refs.bib", "@book{x}");
    // The leading ./ is dropped and .bib added, and the file is copied to the same relative place
    // under the build folder. A name that climbs out with .. and one without a folder are not
    // listed.
    auto listed = materialize_pathy_bibs({"./bib/refs", "../up/refs", "plain"}, d / "build", {d / "src"});
    ASSERT_TRUE(listed) << listed.error().chain_text();
    EXPECT_EQ(*listed, (std::vector<std::string>{"bib/refs.bib"}));
    EXPECT_EQ(qvtest::read_file(d / "build/bib/refs.bib"), "@book{x}");
    auto again = materialize_pathy_bibs({"bib/refs"}, d / "build", {d / "src"});
    ASSERT_TRUE(again) << again.error().chain_text();
    EXPECT_TRUE(again->empty());  // equal content: left alone
}

TEST(Bibtex, SignatureCountsOnlyCitationLines) {
    const auto base = bib_input_signature({});
    // With no citation line the signature stays at its start value, and aux text such as \relax or
    // \@writefile does not move it.
    EXPECT_EQ(base, 0xcbf29ce484222325ull);
    EXPECT_EQ(bib_input_signature({"\\relax\n\\@writefile{toc}{x}\n"}), base);
    const auto a = bib_input_signature({"  \\citation{knuth}\n\\bibdata{refs}\n"});
    // The indent and the added \newlabel make no difference, so a moved label alone does not look
    // like new bibliography input; another cited key does.
    EXPECT_EQ(bib_input_signature({"\\citation{knuth}\n\\newlabel{x}{1}\n\\bibdata{refs}\n"}), a);
    EXPECT_NE(bib_input_signature({"\\citation{lamport}\n\\bibdata{refs}\n"}), a);
}

TEST(Bibtex, BblAfterFailure) {
    qvtest::TempDir d;
    const fs::path bbl = d / "main.bbl", shipped = d / "src/main.bbl";
    EXPECT_EQ(bbl_after_failure(std::nullopt, bbl, std::nullopt), BblAfterFailure::None);
    put(shipped, "shipped");
    EXPECT_EQ(bbl_after_failure(std::nullopt, bbl, shipped), BblAfterFailure::Shipped);
    // Blank but unchanged text is Kept, while a file of zero bytes is Emptied even though it also
    // equals the earlier content: the empty case takes precedence over the comparison.
    put(bbl, "   ");
    EXPECT_EQ(bbl_after_failure(std::string("   "), bbl, std::nullopt), BblAfterFailure::Kept);
    put(bbl, "");
    EXPECT_EQ(bbl_after_failure(std::string(""), bbl, std::nullopt), BblAfterFailure::Emptied);
    put(bbl, "new");
    EXPECT_EQ(bbl_after_failure(std::string("old"), bbl, std::nullopt), BblAfterFailure::Replaced);
    EXPECT_EQ(bbl_after_failure(std::string("new"), bbl, std::nullopt), BblAfterFailure::Kept);
}

TEST(Bibtex, VetoNoteAndEmptyBbl) {
    qvtest::TempDir d;
    std::map<std::string, TexError> notes;
    note_veto_without_bbl(notes, "root", "bibtex", {"a.bib", "b.bib"}, "main.bbl", d / "build", d / "src", true);
    ASSERT_EQ(notes.count("root"), 1u);
    EXPECT_EQ(notes["root"].message,
              "bibtex was not run: the bibliography database(s) a.bib, b.bib are not in the project, and no main.bbl "
              "was shipped. Citations are undefined.");
    // A call with the last flag off removes the earlier note, so a note does not outlive its
    // cause.
    note_veto_without_bbl(notes, "root", "bibtex", {"a.bib"}, "main.bbl", d / "build", d / "src", false);
    EXPECT_EQ(notes.count("root"), 0u);
    // Here white space alone counts as empty and the file is deleted, unlike after a failed run,
    // where such a file is Kept.
    put(d / "build/main.bbl", " \n\t");
    drop_empty_build_bbl(d / "build/main.bbl");
    EXPECT_FALSE(fs::exists(d / "build/main.bbl"));
    put(d / "build/keep.bbl", "x");
    drop_empty_build_bbl(d / "build/keep.bbl");
    EXPECT_TRUE(fs::exists(d / "build/keep.bbl"));
}

TEST(Bibtex, NoCitationsEnd) {
    qvtest::TempDir d;
    // The missing citations are accepted only as the sole error; with the count at 2 something
    // else went wrong as well.
    put(d / "log", "I found no \\citation commands---while reading file main.aux\n(There was 1 error message)\n");
    EXPECT_TRUE(bibtex_no_citations(d / "log"));
    put(d / "log2", "I found no \\citation commands\n(There were 2 error messages)\n");
    EXPECT_FALSE(bibtex_no_citations(d / "log2"));
}

TEST(Bibtex, SecondaryStemsMustBeSafe) {
    qvtest::TempDir d;
    put(d / "chapters/intro.aux");
    // This file exists, so -x is refused for its leading dash and not for a missing .aux.
    put(d / "-x.aux");
    EXPECT_TRUE(safe_secondary_stem("chapters/intro", d.path(), "main"));
    for (const char* bad : {"main", "-x", "../main", "/etc/x", "chap\nters", "missing", ""})
        EXPECT_FALSE(safe_secondary_stem(bad, d.path(), "main")) << bad;
}

TEST(Biber, DatasourcesAndAttributes) {
    const std::string bcf =
        "<bcf:datasource type=\"file\" datatype=\"bibtex\" glob=\"false\">a&amp;lt;b.bib</bcf:datasource>"
        "<bcf:datasource type=\"file\" datatype=\"biblatexml\">x.xml</bcf:datasource>"
        "<bcf:datasource type=\"file\" glob=\"true\">*.bib</bcf:datasource>";
    auto ds = bcf_datasources(bcf);
    ASSERT_EQ(ds.size(), 3u);
    // The name is escaped twice and decoded once, so the text keeps its inner entity instead of
    // ending as a less-than sign.
    EXPECT_EQ(ds[0].second, "a&lt;b.bib");
    EXPECT_EQ(bcf_attr(ds[1].first, "datatype"), "biblatexml");
    EXPECT_EQ(bcf_attr(ds[2].first, "datatype"), std::nullopt);
    EXPECT_EQ(bcf_attr(ds[2].first, "glob"), "true");
    EXPECT_EQ(biber_args("/src", "/b/main.bcf"),
              (std::vector<std::string>{"--input-directory", "/src", "/b/main.bcf"}));
}

TEST(Biber, BblVersionsAndStandIns) {
    EXPECT_EQ(bbl_format_version("% $ biblatex auxiliary file $\n% $ biblatex bbl format version 3.3 $\nx"), "3.3");
    EXPECT_EQ(bbl_format_version("\\begin{thebibliography}{1}\n"), std::nullopt);
    EXPECT_EQ(biblatex_version_of("x \\def\\blx@bblversion{3.2} y"), "3.2");
    qvtest::TempDir d;
    // The written file carries 3.2, the version this biblatex reads, and not the 3.3 of the
    // bibliography it replaces.
    put(d / "main.bbl", bbl_stand_in("main.bbl", "3.3", "3.2"));
    EXPECT_TRUE(is_bbl_stand_in(d / "main.bbl"));
    EXPECT_EQ(bbl_format_version(qvtest::read_file(d / "main.bbl")), "3.2");
    // The same header alone does not make a file count as one written by bbl_stand_in.
    put(d / "other.bbl", "% $ biblatex auxiliary file $\n% $ biblatex bbl format version 3.2 $\n");
    EXPECT_FALSE(is_bbl_stand_in(d / "other.bbl"));

    // gone.bbl has no file in the folder, so its record gives no message; main.bbl still holds the
    // text written above and gives one.
    std::map<std::string, IgnoredBbl> ignored{{"main.bbl", {"main.bbl", "3.3", "3.2"}},
                                              {"gone.bbl", {"gone.bbl", "3.1", "3.2"}}};
    auto errs = bbl_version_errors(ignored, d.path(), logtext::facts_of(""), true);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].message,
              "The shipped bibliography 'main.bbl' was made by another biblatex version (bbl format 3.3; this biblatex "
              "reads 3.2) and was not used: its .bib database is not in the project to rebuild it. The document has no "
              "bibliography and its citations are undefined.");
    std::map<std::string, IgnoredBbl> none;
    auto from_log = bbl_version_errors(
        none, d.path(),
        logtext::facts_of("Package biblatex Warning: File 'x.bbl' is wrong format version - expected 3.2.\n"), false);
    ASSERT_EQ(from_log.size(), 1u);
    EXPECT_EQ(from_log[0].message,
              "biblatex could not read 'x.bbl': it was written by another biblatex version (this one reads bbl format "
              "3.2), and no bibliography tool rebuilt it. Citations are undefined and the reference list may be "
              "garbled.");
}

TEST(PassLoop, RunawayGuardReadsTheLogTail) {
    qvtest::TempDir d;
    put(d / "a.log", "[1] [2] [50001]");
    EXPECT_EQ(runaway_guard(d / "a.log", 50000), "page output ran away: log page [50001] > ceiling 50000");
    // 50000 equals the ceiling and passes, since only a higher page trips the guard.
    put(d / "b.log", "[1] [50000] [x]");
    EXPECT_EQ(runaway_guard(d / "b.log", 50000), std::nullopt);
    // Only the last 8 KiB count.
    put(d / "c.log", "[99999]" + std::string(9000, ' ') + "[3]");
    // The 9000 spaces push [99999] out of the tail, leaving [3], which is below 20.
    EXPECT_EQ(runaway_guard(d / "c.log", 20), std::nullopt);
    put(d / "d.log", "[99999999999999999999999]");
    // A number too large for 64 bits counts as above the ceiling rather than as unreadable.
    EXPECT_TRUE(runaway_guard(d / "d.log", 20));
    EXPECT_EQ(runaway_guard(d / "missing.log", 20), std::nullopt);
}

TEST(PassLoop, LuaPreludeAndLogNames) {
    EXPECT_EQ(std::string(kLuaTrailerPrelude).size(), 229u);
    // The percent sign is escaped along with the slash, or a stem that holds %2F itself would
    // share a log name with one that has a slash.
    EXPECT_EQ(log_name_part("chapters/intro"), "chapters%2Fintro");
    EXPECT_EQ(log_name_part("a%b"), "a%25b");
    EXPECT_EQ(route_of(2), Route::Xdv);
    EXPECT_EQ(route_of(4), Route::Native);
    EXPECT_EQ(route_of(7), Route::Dvi);
}

}  // namespace

namespace {

TEST(Makeindex, FailureNotes) {
    qvtest::TempDir d;
    struct Row {
        const char* log;
        std::optional<std::int32_t> code;
        std::string message;
    };
    const std::string base =
        "makeindex failed (exit 1) on 'main.idx'; the index in this PDF may be missing or out of date";
    const std::string long_line(400, 'x');
    // Each row reaches another wording: a start failure quotes its reason, the line with !! is
    // appended after exit 1, a log with only the banner adds nothing, and an empty log without a
    // code shows "exit ?".
    for (const Row& r : {
             Row{"  makeindex could not be started: No such file or directory\n", std::nullopt,
                 "makeindex could not be started on 'main.idx' (No such file or directory); the index in this PDF may "
                 "be missing or out of date"},
             Row{"This is makeindex\n!! Input index error (file = main.idx, line = 1):\n", 1,
                 base + ": !! Input index error (file = main.idx, line = 1):"},
             Row{"This is makeindex, version 2.16\n\n", 1, base},
             Row{"", std::nullopt,
                 "makeindex failed (exit ?) on 'main.idx'; the index in this PDF may be missing or out of date"},
         }) {
        put(d / "log", r.log);
        EXPECT_EQ(makeindex_note("main.idx", r.code, d / "log").message, r.message) << r.log;
    }
    // A quoted line is cut to 300 characters and an ellipsis, so 100 of these 400 are dropped.
    put(d / "log", long_line + "\n");
    EXPECT_EQ(makeindex_note("main.idx", 1, d / "log").message, base + ": " + std::string(300, 'x') + "\u2026");
}

}  // namespace
