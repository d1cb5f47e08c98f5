// Citation health of a new family against the published one.
#include <gtest/gtest.h>

#include "citehealth.h"
#include "jsonx.h"
#include "qvtest/support.h"

namespace {

using namespace vornd::citehealth;

// Keys come out trimmed and without the empty pieces: "a, b,,c " gives a, b and c. A brace that is
// never closed still ends a \citation list at the end of the text. For \abx@aux@cite the last
// complete group is the key, so an unclosed second group leaves "0" as the answer, and an unclosed
// first group leaves nothing.
TEST(CiteHealth, CitedKeys) {
    EXPECT_EQ(cited_keys("\\citation{a, b,,c }"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(cited_keys("\\citation{*}"), (std::vector<std::string>{"*"}));
    EXPECT_EQ(cited_keys("\\citation{open"), (std::vector<std::string>{"open"}));
    EXPECT_EQ(cited_keys("\\abx@aux@cite{0}{knuth84}"), (std::vector<std::string>{"knuth84"}));
    EXPECT_EQ(cited_keys("\\abx@aux@cite{0}{unclosed"), (std::vector<std::string>{"0"}));
    EXPECT_TRUE(cited_keys("\\abx@aux@cite{0").empty());
    EXPECT_TRUE(cited_keys("\\bibcite{a}{1}").empty());
}

TEST(CiteHealth, ResolvedByBibciteElseByBblEntries) {
    FamilyCiteText t;
    // The three \bibcite lines cover blanks before the command, before the brace and inside it,
    // and an empty key, which is dropped. As long as one \bibcite resolves a key, the .bbl text is
    // not consulted, so "ignored" stays out of the set.
    t.aux = "\\relax\n  \\bibcite {knuth84}{1}\n\\bibcite{ lamport }{2}\n\\bibcite{}{3}\n";
    t.bbl = "\\entry{ignored}{book}{}\n";
    EXPECT_EQ(resolved_keys(t), (std::set<std::string>{"knuth84", "lamport"}));
    // Without a \bibcite line the .bbl entries are what counts as resolved.
    t.aux = "\\relax\n";
    EXPECT_EQ(resolved_keys(t), (std::set<std::string>{"ignored"}));
}

TEST(CiteHealth, LostKeysAgainstThePublishedFamily) {
    qvtest::TempDir old_dir("old"), new_dir("new");
    // Published: bibtex resolved a, b and c.
    old_dir.write("main.aux", "\\citation{a,b,c}\n\\bibcite{a}{1}\n\\bibcite{b}{2}\n\\bibcite{c}{3}\n");
    // New: biblatex requests a, b and d; resolves only a (its .bbl); c is no longer cited.
    new_dir.write("main.aux", "\\abx@aux@cite{0}{a}\n\\abx@aux@cite{0}{b}\n\\abx@aux@cite{0}{d}\n");
    new_dir.write("main.bbl", "\\entry{a}{book}{}\n");
    new_dir.write("main.blg", "Warning--I didn't find a database entry for \"b\"\n");
    new_dir.write("sub/x.blg", "Warning--I didn't find a database entry for \"c\"\n");

    // A key is lost when the published family resolved it and the new one still requests it
    // without resolving it. Here a is resolved, c is no longer requested and d was not resolved
    // before, which leaves b.
    auto h = compute(old_dir.path(), new_dir.path(), std::string("bibtex"), 0, false);
    EXPECT_EQ(h.resolved_old, (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(h.resolved_new, (std::set<std::string>{"a"}));
    EXPECT_EQ(h.requested_new, (std::set<std::string>{"a", "b", "d"}));
    EXPECT_EQ(h.lost, (std::set<std::string>{"b"}));
    EXPECT_EQ(h.bib_missing, (std::set<std::string>{"b"}));  // only .blg files directly in the folder
    EXPECT_TRUE(h.lost_explained_by_missing());
    // The report gives the resolved and requested sets as counts, but spells out the lost and
    // missing keys.
    EXPECT_EQ(vornd::jsonx::dump(h.to_json()),
              R"({"bib_exit":0,"bib_missing":["b"],"bib_skipped":false,"bib_tool":"bibtex","lost":["b"],)"
              R"("requested_new":3,"resolved_new":1,"resolved_old":3})");

    // With biber the .blg files are not read.
    auto b = compute(old_dir.path(), new_dir.path(), std::string("biber"), 2, true);
    EXPECT_TRUE(b.bib_missing.empty());
    // The lost set is the same as above; with no missing keys collected, nothing explains it.
    EXPECT_FALSE(b.lost_explained_by_missing());
    EXPECT_EQ(b.lost, (std::set<std::string>{"b"}));
}

TEST(CiteHealth, FirstPublishLosesNothing) {
    qvtest::TempDir none("none"), new_dir("new");
    new_dir.write("main.aux", "\\citation{a}\n");
    // A published folder that does not exist counts as having resolved nothing, so the unresolved
    // a is not a loss. An absent tool and exit status appear as null.
    auto h = compute(none / "missing", new_dir.path(), std::nullopt, std::nullopt, false);
    EXPECT_TRUE(h.lost.empty());
    EXPECT_EQ(vornd::jsonx::dump(h.to_json()),
              R"({"bib_exit":null,"bib_missing":[],"bib_skipped":false,"bib_tool":null,"lost":[],)"
              R"("requested_new":1,"resolved_new":0,"resolved_old":0})");
}

}  // namespace
