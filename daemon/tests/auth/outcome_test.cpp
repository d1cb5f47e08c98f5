// Job outcome records: JSON forms, the bibliography exit, the page-drop rule and its texts,
// best-effort messages, the errored-pass restore, the \pdfliteral scan, and the page count
// and wholeness of a PDF.
#include <gtest/gtest.h>

#include "outcome.h"
#include "qvtest/support.h"
#include "texfixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace vornd::auth;

TEST(Outcome, JsonGoldens) {
    EXPECT_EQ(to_json(TexError{"Undefined control sequence.", "./main.tex", 12, true}).dump(),
              R"({"file":"./main.tex","line":12,"message":"Undefined control sequence.","new":true})");
    EXPECT_EQ(to_json(TexError{"x", std::nullopt, std::nullopt, false}).dump(),
              R"({"file":null,"line":null,"message":"x","new":false})");
    BibToolFailure f{"bibtex", "main", "excerpt\nlines", std::string("not sent"), 2, BblAfterFailure::Emptied};
    EXPECT_EQ(to_json(f).dump(),
              R"({"bbl":"emptied","exit_code":2,"log_excerpt":"excerpt\nlines","tool":"bibtex","unit":"main"})");
    f.exit_code.reset();
    f.bbl = BblAfterFailure::Shipped;
    EXPECT_EQ(to_json(f).dump(),
              R"({"bbl":"shipped","exit_code":null,"log_excerpt":"excerpt\nlines","tool":"bibtex","unit":"main"})");
    EXPECT_EQ(to_json(Notice{"m", 10, 4}).dump(), R"({"code":"page_drop","message":"m","pages":4,"published_pages":10})");
    EXPECT_EQ(to_json(CollapseInfo{10, 2}).dump(), R"({"baseline_pages":10,"pages":2})");
}

TEST(Outcome, BibExit) {
    AuthOutcome o;
    EXPECT_FALSE(o.bib_exit());
    o.reused = {"biber:main"};
    EXPECT_EQ(o.bib_exit(), 0);
    o.pass_log = {{1, "xelatex", 10, 0}, {1, "bibtex", 5, 2}, {2, "xelatex", 10, 0}};
    EXPECT_EQ(o.bib_exit(), 2);
    o.pass_log.push_back({2, "biber", 5, std::nullopt});
    EXPECT_FALSE(o.bib_exit());
}

TEST(Outcome, PageDropRule) {
    struct Case {
        std::uint64_t baseline, pages;
        bool drop;
    };
    const std::vector<Case> cases = {{10, 6, false}, {10, 5, true},  {6, 3, true},  {6, 4, false},
                                     {3, 0, true},   {3, 1, false},  {2, 0, false}, {5, 9, false},
                                     {UINT64_MAX, 0, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(page_drop(c.baseline, c.pages), c.drop) << c.baseline << " -> " << c.pages;
        EXPECT_EQ(clean_drop_notice(true, true, c.baseline, c.pages).has_value(), c.drop);
    }
    EXPECT_FALSE(clean_drop_notice(false, true, 10, 1));
    EXPECT_FALSE(clean_drop_notice(true, false, 10, 1));
    EXPECT_FALSE(clean_drop_notice(true, true, std::nullopt, 1));

    EXPECT_EQ(collapse_error({10, 1}).message,
              "structural collapse: this compile produced 1 page where the published document has 10 \u2014 a drop "
              "of more than 40% (and at least 3 pages), most likely a commented-out or broken \\input. The "
              "previously published document is kept; fix or undo the change to resume publishing.");
    EXPECT_FALSE(collapse_error({10, 1}).file);
    auto n = clean_drop_notice(true, true, 10, 5);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->message,
              "this compile produced 5 pages where the previously published document has 10 \u2014 a drop of more "
              "than 40% (and at least 3 pages). It compiled without errors, so it was published; if content is "
              "missing, check for a commented-out or broken \\input or \\include.");
}

TEST(Outcome, BestEffortMessagesAndFallbackText) {
    EXPECT_EQ((BeFallback{BeFallback::NoOutput{4}}).message(3, ""),
              "Pass 4 stopped without output; the output of pass 3 is published best-effort.");
    EXPECT_EQ((BeFallback{BeFallback::NoOutput{4}}).message(3, "killed"),
              "Pass 4 stopped without output (killed); the output of pass 3 is published best-effort.");
    EXPECT_EQ((BeFallback{BeFallback::TimedOut{"pass 5"}}).message(4, "x"),
              "The compile ran out of time in pass 5 after an errored pass; the output of pass 4 is published "
              "best-effort.");
    FallbackNeeded f;
    f.cause = vornd::reasons::FallbackCause::DviPageRunaway;
    EXPECT_EQ(f.text(), "engine mode fallback needed: dvi_page_runaway");
    f.pass_log = {{1, "dvilualatex", 12, 0}};
    vornd::Error e = f.into_error().context("running the job");
    const auto* back = e.find<FallbackNeeded>();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->cause, vornd::reasons::FallbackCause::DviPageRunaway);
    EXPECT_EQ(back->pass_log.size(), 1u);
    EXPECT_EQ(e.causes(), std::vector<std::string>{"engine mode fallback needed: dvi_page_runaway"});
}

TEST(Outcome, RestoreErroredPass) {
    qvtest::TempDir d("be");
    const fs::path build = d / "build.tmp";
    EXPECT_EQ(best_effort_snapshot_dir(build), d / ".build.tmp.best-effort");
    fs::create_directories(build);
    qvtest::write_file(build / "main.aux", "new");
    qvtest::write_file(build / "main.toc", "toc");
    qvtest::write_file(build / "main.pdf", "pdf-new");
    const auto none = restore_errored_pass(build);
    ASSERT_TRUE(none) << none.error().chain_text();
    EXPECT_FALSE(*none);  // no snapshot
    EXPECT_TRUE(fs::exists(build / "main.toc"));

    const fs::path snap = best_effort_snapshot_dir(build);
    fs::create_directories(snap);
    qvtest::write_file(snap / "main.aux", "old");
    qvtest::write_file(snap / "main.pdf", "pdf-old");
    const auto restored = restore_errored_pass(build);
    ASSERT_TRUE(restored) << restored.error().chain_text();
    EXPECT_TRUE(*restored);
    EXPECT_EQ(qvtest::read_file(build / "main.aux"), "old");
    EXPECT_EQ(qvtest::read_file(build / "main.pdf"), "pdf-old");
    EXPECT_FALSE(fs::exists(build / "main.toc"));
    EXPECT_FALSE(fs::exists(snap));

    // A snapshot file whose folder the build lacks: no folders are made, the restore says so.
    fs::create_directories(snap / "sub");
    qvtest::write_file(snap / "sub/x.aux", "x");
    const auto failed = restore_errored_pass(build);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().os_code(), ENOENT) << failed.error().chain_text();
    EXPECT_FALSE(fs::exists(snap));
}

// A folder that holds something in the way of a snapshot's file: the restore fails, and
// its error names the file and what stands there, not the copy's "File exists" after it.
TEST(Outcome, RestoreErroredPassNamesWhatStandsInTheWay) {
    qvtest::TempDir d("be");
    const fs::path build = d / "build.tmp";
    const fs::path snap = best_effort_snapshot_dir(build);
    fs::create_directories(build / "main.aux");
    qvtest::write_file(build / "main.aux" / "x", "in the way");
    fs::create_directories(snap);
    qvtest::write_file(snap / "main.aux", "old");
    const auto failed = restore_errored_pass(build);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().os_code(), ENOTEMPTY) << failed.error().chain_text();
    EXPECT_NE(failed.error().chain_text().find("build.tmp/main.aux"), std::string::npos) << failed.error().chain_text();
    EXPECT_FALSE(fs::exists(snap));
}

TEST(Outcome, PdfLiteralScan) {
    qvtest::TempDir d("lit");
    EXPECT_FALSE(tree_mentions_pdfliteral::scan(d.path(), 0));
    d.write(".vornd/x.tex", "\\pdfliteral{}");
    d.write("a.TEX", "\\pdfliteral{}");
    d.write("notes.txt", "\\pdfliteral{}");
    std::string deep = "1/2/3/4/5/6/7/8/9/deep.tex";
    d.write(deep, "\\pdfliteral{}");
    EXPECT_FALSE(tree_mentions_pdfliteral::scan(d.path(), 0));
    d.write("1/2/3/4/5/6/7/8/ok.sty", "\\pdfliteral{}");
    EXPECT_TRUE(tree_mentions_pdfliteral::scan(d.path(), 0));
    qvtest::TempDir e("lit");
    e.write("doc/chapter.tex", "x \\pdfliteral{q} y");
    EXPECT_TRUE(tree_mentions_pdfliteral::scan(e.path(), 0));
}

TEST(Outcome, PdfPageCount) {
    qvtest::TempDir d("pdf");
    d.write("broken.pdf", "%PDF-1.4\nnot a pdf");
    EXPECT_FALSE(pdf_page_count(d / "broken.pdf"));
    EXPECT_FALSE(pdf_page_count(d / "missing.pdf"));
    auto pdf = texfixtures::run_tex(d.path(), "three", texfixtures::document(3), {"pdflatex"}, ".pdf");
    if (!pdf) QVTEST_SKIP_MISSING("pdflatex unavailable");
    EXPECT_EQ(pdf_page_count(*pdf), 3u);
}

// A one-page PDF written object by object, with its cross-reference table; `shift` moves
// the table's offset given after "startxref".
std::string small_pdf(const std::vector<std::string>& objects, long shift = 0) {
    return qvtest::pdf_of_objects(objects, shift);
}

// `pdf` with the line ends of its last lines ("startxref", the offset, "%%EOF") as `eol`.
std::string replaced_end(const std::string& pdf, const std::string& eol) {
    const std::size_t at = pdf.rfind("startxref");
    std::string tail = pdf.substr(at);
    for (std::size_t i = 0; (i = tail.find('\n', i)) != std::string::npos; i += eol.size()) tail.replace(i, 1, eol);
    return pdf.substr(0, at) + tail;
}

// Its objects; the content stream's /Length says `length_more` bytes more than it has.
std::vector<std::string> page_objects(std::size_t length_more = 0,
                                      const std::string& pages_dict = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>") {
    const std::string content = "BT /F1 12 Tf 72 712 Td (One page.) Tj ET";
    return {"<< /Type /Catalog /Pages 2 0 R >>", pages_dict,
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
            "<< /Length " + std::to_string(content.size() + length_more) + " >>\nstream\n" + content + "\nendstream"};
}

// Each defect is caught by one check of pdf_damage alone: opening the file without repair,
// the library's warnings, the page count. A file that opens only with repair says what
// the library could not read; repaired, it would open with a warning that the file is
// damaged and no more. (Reading each stream's bytes as they are finds nothing more in a
// file that parsed: the library already found every stream's end where its /Length says.)
TEST(Outcome, PdfDamageTakesOnlyAWholePdf) {
    struct Row {
        const char* name;
        std::string bytes;
        std::uint64_t pages;                // as the document has them
        std::optional<std::string> reason;  // a part of the reason given, or nothing for a whole PDF
    } rows[] = {
        {"a whole PDF", small_pdf(page_objects()), 1, std::nullopt},
        {"a whole PDF short of the document's pages", small_pdf(page_objects()), 2, "1 page where the document has 2"},
        {"a table the trailer does not point at (opens only with repair)", small_pdf(page_objects(), 5), 1,
         "xref not found"},
        {"a stream longer than its /Length says (opens with a warning)", small_pdf(page_objects(20)), 1,
         "expected endstream"},
        {"a dictionary with a key twice (opens with a warning)",
         small_pdf(page_objects(0, "<< /Type /Pages /Kids [3 0 R] /Count 1 /Count 1 >>")), 1, "duplicated key"},
    };
    qvtest::TempDir d("damage");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path pdf = d.write("row.pdf", row.bytes);
        const auto damage = pdf_damage(pdf, row.pages);
        if (!row.reason) {
            EXPECT_FALSE(damage) << *damage;
            continue;
        }
        ASSERT_TRUE(damage);
        EXPECT_NE(damage->find(*row.reason), std::string::npos) << *damage;
    }
}

// What a PDF lacks, as its end tells: a write lost ahead of the end leaves the offset after
// "startxref" past the file's end by the bytes lost, less the cross-reference section's own;
// a PDF cut before its end, or one that lost nothing, tells of nothing lost.
TEST(Outcome, PdfLacksWhatAWriteLostAheadOfItsEnd) {
    const std::string whole = small_pdf(page_objects(), 0);
    const std::string big = small_pdf({"<< /Length 200000 >>\nstream\n" + std::string(200000, 'x') + "\nendstream"});
    // What the cross-reference section and the trailer take, from "xref" to the end.
    const std::size_t section = big.size() - big.rfind("xref\n0 ");
    const std::string lost = big.substr(0, 1024) + big.substr(1024 + 150000);
    struct Row {
        const char* name;
        std::string bytes;
        std::uint64_t lacks;
    } rows[] = {
        {"a whole PDF", whole, 0},
        {"150,000 bytes lost after its first KiB", lost, 150000 - section},
        // Three bytes more in the file, the offset as it was.
        {"the same, its end's lines ended by CR LF", replaced_end(lost, "\r\n"), 150000 - section - 3},
        {"the same, no line's end after %%EOF", lost.substr(0, lost.size() - 1), 150000 - section + 1},
        {"fewer bytes lost than the section takes", big.substr(0, 1024) + big.substr(1024 + section / 2), 0},
        {"cut before its end", big.substr(0, big.size() / 2), 0},
        {"an offset without %%EOF after it", lost.substr(0, lost.size() - 6), 0},
        {"an offset too large for a number",
         big.substr(0, big.rfind("startxref")) + "startxref\n" + std::string(21, '9') + "\n%%EOF\n", 0},
        {"an empty file", "", 0},
    };
    qvtest::TempDir d("lacks");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(pdf_lacks(d.write("row.pdf", row.bytes)), row.lacks);
    }
    EXPECT_EQ(pdf_lacks(d / "missing.pdf"), 0u);
}

}  // namespace
