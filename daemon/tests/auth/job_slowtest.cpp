// Real authoritative jobs against TeX Live's programs, on projects made at test time.
#include <gtest/gtest.h>

#include <thread>

#include "auth/jobfixture.h"
#include "builddir.h"
#include "log_capture.h"
#include "owndir.h"
#include "passloop.h"
#include "qvtest/support.h"

using namespace jobfixture;
using vornd::auth::EngineKind;
using vornd::reasons::Kind;

namespace {

// Two entries, so a test can cite either by its key and then look for that entry's title in the
// PDF's text. A title is absent from the bodies that cite it, so finding it shows that the
// bibliography was typeset.
const char* kRefs =
    "@book{knuth, author={Donald Knuth}, title={The TeXbook}, year={1984}, publisher={AW}}\n"
    "@book{lamport, author={Leslie Lamport}, title={LaTeX}, year={1994}, publisher={AW}}\n";

// The plainest job: no bibliography, no index, one page. It fixes what the answer holds when
// nothing special happens, which the later tests vary one thing at a time.
TEST(JobSlow, ArticleThroughXdvRoute) {
    REQUIRE_TEX("xelatex", "xdvipdfmx");
    Project p;
    p.write("main.tex", "\\documentclass{article}\\begin{document}Hello world.\\end{document}\n");
    p.config("main.tex");
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->ok);
    EXPECT_TRUE(r->converged);
    EXPECT_EQ(r->engine, "xelatex");
    // Unset for xelatex. The pdflatex and lualatex tests further down expect "native" or "dvi"
    // here, so the field tells the two routes apart only for the engines that have both.
    EXPECT_FALSE(r->engine_mode);
    EXPECT_EQ(r->pages, 1u);
    ASSERT_TRUE(r->pdf_path);
    // The trailing 1 is the page number that article's default page style sets in the footer. The
    // comparison is of the whole text, so stray output on the page would fail it too.
    EXPECT_EQ(pdf_text(*r->pdf_path), "Hello world. 1");
    EXPECT_TRUE(r->aux_sum);
    ASSERT_TRUE(r->feed);
    // The second half of the feed is false for xelatex's output. The test of pdflatex's DVI route
    // expects it to be true.
    EXPECT_FALSE(r->feed->second);
    // A cold build folder: the first pass writes main.aux, so a second one confirms it.
    EXPECT_EQ((std::vector<std::string>{"xelatex", "xelatex", "xdvipdfmx"}), Project::tools(*r));
    // An engine phase carries its pass number after a colon, the converter's has none. Tests that
    // act between passes compare against this form, such as "xelatex:2", so a change of it would
    // leave their hooks unfired.
    EXPECT_EQ((std::vector<std::string>{"xelatex:1", "xelatex:2", "xdvipdfmx"}), p.phases);
    // The same content again: one pass settles it.
    auto again = p.run();
    ASSERT_TRUE(again);
    EXPECT_EQ((std::vector<std::string>{"xelatex", "xdvipdfmx"}), Project::tools(*again));
    // Unchanged content must give an unchanged sum over the auxiliary files, though this job took
    // one pass and the first took two.
    EXPECT_EQ(again->aux_sum, r->aux_sum);
}

TEST(JobSlow, BibtexRunsOncePerUnchangedCitations) {
    REQUIRE_TEX("xelatex", "xdvipdfmx", "bibtex");
    Project p;
    p.write("refs.bib", kRefs);
    p.write("main.tex",
            "\\documentclass{article}\\begin{document}See \\cite{knuth}.\\bibliographystyle{plain}"
            "\\bibliography{refs}\\end{document}\n");
    p.config("main.tex");
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->ok);
    // The first pass writes the citation to main.aux, bibtex makes main.bbl from it, the second
    // pass reads the .bbl and writes the citation's label to main.aux, and the third reads that
    // label. The converter comes last, once the passes have settled.
    EXPECT_EQ((std::vector<std::string>{"xelatex", "bibtex", "xelatex", "xelatex", "xdvipdfmx"}), Project::tools(*r));
    EXPECT_EQ(r->bib_tool, "bibtex");
    EXPECT_NE(pdf_text(*r->pdf_path).find("The TeXbook"), std::string::npos);
    // A text-only edit: the citations did not change, the .bbl is current.
    p.write("main.tex",
            "\\documentclass{article}\\begin{document}Now see \\cite{knuth}.\\bibliographystyle{plain}"
            "\\bibliography{refs}\\end{document}\n");
    auto again = p.run();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->ok);
    auto tools = Project::tools(*again);
    // The bound admits one bibtex run as well as none. What it rules out is a second run within
    // the one job.
    EXPECT_LE(std::count(tools.begin(), tools.end(), "bibtex"), 1);
}

// A real PNG from TeX Live's mwe package, found through kpsewhich.
std::string example_png() {
    // kpsewhich searches the installed TeX trees and prints the full path. When the file or the
    // program is missing the result is empty, which the caller takes as its cue to skip.
    auto r = qvtest::run({"kpsewhich", "example-grid-100x100bp.png"});
    if (!r.ok()) return "";
    // Drops the newline after the path, which would otherwise be part of the file name. Without a
    // newline find gives npos and the whole output is kept.
    std::string path = r.out.substr(0, r.out.find('\n'));
    return qvtest::read_file(path);
}

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// The two jobs differ in the words around the citation, not in what biber is given. The first must
// run biber once, the second must take the earlier output and say so in its answer.
TEST(JobSlow, BiblatexBiberAndTextEditReusesBiber) {
    REQUIRE_TEX("xelatex", "xdvipdfmx", "biber");
    Project p;
    p.write("refs.bib", kRefs);
    p.write("main.tex",
            "\\documentclass{article}\\usepackage[backend=biber]{biblatex}\\addbibresource{refs.bib}"
            "\\begin{document}See \\cite{lamport}.\\printbibliography\\end{document}\n");
    p.config("main.tex");
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->bib_tool, "biber");
    auto tools = Project::tools(*r);
    EXPECT_EQ(std::count(tools.begin(), tools.end(), "biber"), 1);
    EXPECT_TRUE(has(pdf_text(*r->pdf_path), "LaTeX"));
    p.write("main.tex",
            "\\documentclass{article}\\usepackage[backend=biber]{biblatex}\\addbibresource{refs.bib}"
            "\\begin{document}Now see \\cite{lamport}.\\printbibliography\\end{document}\n");
    auto again = p.run();
    ASSERT_TRUE(again) << again.error().report();
    EXPECT_TRUE(again->ok);
    tools = Project::tools(*again);
    EXPECT_EQ(std::count(tools.begin(), tools.end(), "biber"), 0);
    // A reused run is recorded as the tool and the base name it ran on, joined by a colon. This
    // and the count of zero above belong together: biber did not run, and the job accounts for it.
    EXPECT_EQ(again->reused, (std::vector<std::string>{"biber:main"}));
    // A reused run still answers with an exit code, that of a success, so a reader of the result
    // need not treat reuse as a missing bibliography run.
    EXPECT_EQ(again->bib_exit(), 0);
    EXPECT_TRUE(has(pdf_text(*again->pdf_path), "Now see"));
}

// imakeidx writes one raw index for the default name and one for persons, and each has to be
// sorted by its own makeindex run before \printindex can show it.
TEST(JobSlow, TwoIndexesEachGetMakeindex) {
    REQUIRE_TEX("xelatex", "xdvipdfmx", "makeindex");
    Project p;
    p.write("main.tex",
            "\\documentclass{article}\\usepackage{imakeidx}\\makeindex\\makeindex[name=persons]"
            "\\begin{document}Apples\\index{apple} and Knuth\\index[persons]{Knuth}."
            "\\printindex\\printindex[persons]\\end{document}\n");
    p.config("main.tex");
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->ok);
    auto tools = Project::tools(*r);
    EXPECT_EQ(std::count(tools.begin(), tools.end(), "makeindex"), 2);
    // Tools are listed here by name without repeats: makeindex ran twice and appears once.
    EXPECT_EQ(r->aux_tools, (std::vector<std::string>{"makeindex"}));
    const std::string text = pdf_text(*r->pdf_path);
    // The body says "Apples" with a capital and the search minds case, so lower-case "apple" can
    // only come from the printed index. In the same way the comma and page number in the next
    // check belong to the index entry, not to the sentence.
    EXPECT_TRUE(has(text, "apple")) << text;
    EXPECT_TRUE(has(text, "Knuth, 1")) << text;
}

// One document and a piece of text its PDF must contain. The name becomes part of the test's name,
// where gtest takes only letters, digits and underscores and wants no duplicates: hence
// unicode_math with an underscore.
struct DocCase {
    const char* name;
    const char* tex;
    const char* expect_text;
};
// gtest finds this by argument-dependent lookup and uses it to print the parameter. Without it a
// failure would show the struct's raw bytes.
void PrintTo(const DocCase& c, std::ostream* os) { *os << c.name; }

class Documents : public ::testing::TestWithParam<DocCase> {};

// Each document must compile with no error at all. The check on errors at the end adds to the one
// on ok, since a job published best-effort is ok and still carries errors.
TEST_P(Documents, CompileToTheirText) {
    REQUIRE_TEX("xelatex", "xdvipdfmx");
    Project p;
    p.write("main.tex", GetParam().tex);
    p.config("main.tex");
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->ok) << (r->errors.empty() ? "" : r->errors[0].message);
    ASSERT_TRUE(r->pdf_path);
    EXPECT_TRUE(has(pdf_text(*r->pdf_path), GetParam().expect_text)) << pdf_text(*r->pdf_path);
    EXPECT_TRUE(r->errors.empty());
}

// Some expectations need more than one pass: "See 1 and" appears only after a later pass reads the
// label the first one wrote. The UTF-8 strings are split before "ber" because a hex escape takes
// every hex digit that follows it, so \xbc directly before "be" would be read as one overlong
// escape.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, Documents,
    ::testing::Values(DocCase{"hyperref",
                              "\\documentclass{article}\\usepackage{hyperref}\\begin{document}\\section{One}\\label{a}"
                              "See \\ref{a} and \\url{https://example.org}.\\end{document}\n",
                              "See 1 and"},
                      DocCase{"fontspec",
                              "\\documentclass{article}\\usepackage{fontspec}\\setmainfont{DejaVu Sans}"
                              "\\begin{document}Caf\xc3\xa9 \xc3\xbc"
                              "ber\\end{document}\n",
                              "Caf\xc3\xa9 \xc3\xbc"
                              "ber"},
                      DocCase{"unicode_math",
                              "\\documentclass{article}\\usepackage{unicode-math}\\begin{document}Sum $\\alpha+\\beta$ "
                              "done.\\end{document}\n",
                              "Sum"},
                      DocCase{
                          "tikz",
                          "\\documentclass{article}\\usepackage{tikz}\\begin{document}Picture: \\tikz\\draw (0,0) -- "
                          "(1,1) node{corner};\\end{document}\n",
                          "corner"},
                      DocCase{"beamer",
                              "\\documentclass{beamer}\\begin{document}\\begin{frame}{Title A}Slide one\\end{frame}"
                              "\\begin{frame}{Title B}Slide two\\end{frame}\\end{document}\n",
                              "Slide two"}),
    [](const ::testing::TestParamInfo<DocCase>& i) { return std::string(i.param.name); });

// The root lies in paper/, and the document names its input and its figure relative to that
// folder, while another text file lies above it. The job must resolve the former and still carry
// the latter into the build folder.
TEST(JobSlow, GraphicsUnderASubfolderRoot) {
    REQUIRE_TEX("xelatex", "xdvipdfmx");
    Project p;
    const std::string png = example_png();
    if (png.empty()) QVTEST_SKIP_MISSING("the mwe package's example PNG is not installed");
    p.write("paper/fig/dot.png", png);
    p.write("paper/main.tex",
            "\\documentclass{article}\\usepackage{graphicx}\\begin{document}\\input{sec/intro}"
            "\\includegraphics[width=1cm]{fig/dot.png}\\end{document}\n");
    p.write("paper/sec/intro.tex", "Introduction text.\n");
    // No document reads this file. It is there to show that the image takes in the project's text
    // files from outside the root's folder, read or not.
    p.write("shared.tex", "unused\n");
    p.config("paper/main.tex");
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->ok) << (r->errors.empty() ? "" : r->errors[0].message);
    EXPECT_TRUE(has(pdf_text(*r->pdf_path), "Introduction text."));
    // The figure reaches build.tmp as a link; the project-root image copies text files.
    EXPECT_TRUE(fs::is_symlink(p.build() / "fig" / "dot.png"));
    EXPECT_TRUE(fs::is_regular_file(p.build() / "shared.tex"));
    // The manifest names the copied text files by their paths from the project's root, sorted, one
    // to a line. The PNG is absent from it, as it was linked and not copied.
    EXPECT_EQ(qvtest::read_file(vornd::auth::image_manifest(p.build())),
              "paper/main.tex\npaper/sec/intro.tex\nshared.tex\n");
}

// The same errored document under both settings. In nonstopmode TeX skips the undefined command
// and still ships the page, so there is output to publish, and the setting alone decides between a
// PDF with a reason and a failure.
TEST(JobSlow, ErrorIsPublishedBestEffortOrFails) {
    REQUIRE_TEX("xelatex", "xdvipdfmx");
    for (bool best_effort : {true, false}) {
        SCOPED_TRACE(best_effort);
        Project p;
        p.write("main.tex", "\\documentclass{article}\\begin{document}Before \\undefinedthing after.\\end{document}\n");
        // config returns a reference to the job's configuration, so the setting made here is the
        // one run uses.
        p.config("main.tex").best_effort = best_effort;
        auto r = p.run();
        ASSERT_TRUE(r) << r.error().report();
        ASSERT_FALSE(r->errors.empty());
        EXPECT_TRUE(has(r->errors[0].message, "Undefined control sequence")) << r->errors[0].message;
        EXPECT_EQ(r->errors[0].line, 1u);
        if (best_effort) {
            EXPECT_TRUE(r->ok);
            EXPECT_TRUE(r->best_effort);
            EXPECT_EQ(r->reason->code(), "auth:best_effort");
            EXPECT_EQ(pdf_pages(*r->pdf_path), 1);
        } else {
            EXPECT_FALSE(r->ok);
            EXPECT_EQ(r->reason->code(), "auth:latex_error");
            // The failed first pass is retried once from an empty family.
            EXPECT_EQ(r->passes, 2u);
        }
    }
}

// Best effort is not switched off here, yet the job fails: in nonstopmode TeX stops at a file it
// cannot find, before \begin{document}, so no page exists that could be published.
TEST(JobSlow, MissingPackageFails) {
    REQUIRE_TEX("xelatex", "xdvipdfmx");
    Project p;
    p.write("main.tex", "\\documentclass{article}\\usepackage{nosuchpackagexyz}\\begin{document}x\\end{document}\n");
    p.config("main.tex");
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->reason->code(), "auth:latex_error");
    ASSERT_FALSE(r->errors.empty());
    EXPECT_TRUE(has(r->errors[0].message, "nosuchpackagexyz")) << r->errors[0].message;
}

// chapterbib gives each included file a bibliography of its own, driven by the .aux of that file
// rather than by main.aux. The job has to find the citations there and run bibtex on
// chapters/intro.
TEST(JobSlow, ChapterbibRunsBibtexPerChapter) {
    REQUIRE_TEX("xelatex", "xdvipdfmx", "bibtex");
    Project p;
    p.write("refs.bib", kRefs);
    p.write("chapters/intro.tex", "\\section{Intro}See \\cite{knuth}.\\bibliographystyle{plain}\\bibliography{refs}\n");
    p.write("main.tex",
            "\\documentclass{report}\\usepackage{chapterbib}\\begin{document}\\include{chapters/intro}"
            "\\end{document}\n");
    p.config("main.tex");
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->ok) << (r->errors.empty() ? "" : r->errors[0].message);
    // The tool's output is kept in a single flat folder, so the slash of chapters/intro is written
    // as %2F. A plain slash would ask for a subfolder.
    EXPECT_TRUE(fs::exists(vornd::auth::own_dir(p.build()) / "vornd-bibtex-chapters%2Fintro.tool.txt"));
    EXPECT_TRUE(has(pdf_text(*r->pdf_path), "The TeXbook"));
}

// Each pass writes 3 minus the value it read. Pass 1 finds no .aux, uses 1 and writes 2; pass 2
// reads 2 and writes 1; pass 3 reads 1 and writes 2, which is what pass 1 wrote. The auxiliary
// file thus alternates between two states and would never settle.
TEST(JobSlow, OscillatingAuxEndsTheLoop) {
    REQUIRE_TEX("xelatex", "xdvipdfmx");
    Project p;
    p.write("main.tex",
            "\\documentclass{article}\\makeatletter\\providecommand\\oscval{1}"
            "\\AtEndDocument{\\immediate\\write\\@auxout{\\string\\gdef\\string\\oscval{"
            "\\the\\numexpr3-\\oscval\\relax}}}\\makeatother\\begin{document}x\\end{document}\n");
    p.config("main.tex");
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().report();
    // A job that does not converge is still published: ok is true, and the reason below qualifies
    // it. Code that reads a reason as a failure would get this case wrong.
    EXPECT_TRUE(r->ok);
    EXPECT_FALSE(r->converged);
    EXPECT_EQ(r->non_convergence, "oscillating");
    EXPECT_EQ(r->reason->code(), "auth:max_passes");
    // Three passes are enough to see a state come back, so the loop ends here and not at the cap
    // of eight that the next test reaches.
    EXPECT_EQ(r->passes, 3u);
}

// The document prints LaTeX's own rerun request on every pass, so the log asks for another one
// however stable the auxiliary files are. Nothing but the cap ends the loop: eight passes when
// they are clean, five when they carry an error.
TEST(JobSlow, RerunCapsAreEightCleanAndFiveErrored) {
    REQUIRE_TEX("xelatex", "xdvipdfmx");
    const char* rerun = "\\typeout{LaTeX Warning: Label(s) may have changed. Rerun to get cross-references right.}";
    for (bool errored : {false, true}) {
        SCOPED_TRACE(errored);
        Project p;
        p.write("main.tex", std::string("\\documentclass{article}\\begin{document}x") +
                                (errored ? "\\nosuchmacro" : "") + rerun + "\\end{document}\n");
        p.config("main.tex");
        auto r = p.run();
        ASSERT_TRUE(r) << r.error().report();
        EXPECT_EQ(r->non_convergence, "cap_exhausted");
        EXPECT_EQ(r->passes, errored ? 5u : 8u);
        EXPECT_TRUE(r->ok);
        // Both runs are published. The errored one is marked best-effort, the clean one is not,
        // though neither converged.
        EXPECT_EQ(r->best_effort, errored);
    }
}

// A document with an empty body ships no page, so the engine writes no output file, while the
// build folder still holds what the good job before it made. The job must judge by this run and
// not by the files it finds.
TEST(JobSlow, EmptiedBodyAfterAGoodJobIsNotReportedAsTheOldPdf) {
    REQUIRE_TEX("xelatex", "xdvipdfmx");
    Project p;
    p.write("main.tex", "\\documentclass{article}\\begin{document}Content.\\end{document}\n");
    p.config("main.tex");
    auto good = p.run();
    ASSERT_TRUE(good && good->ok);
    p.write("main.tex", "\\documentclass{article}\\begin{document}\\end{document}\n");
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_FALSE(r->ok);
    EXPECT_FALSE(r->feed);
    auto tools = Project::tools(*r);
    // The converter must not start at all: run on the earlier job's leftover output it would
    // succeed and pass the old pages off as new.
    EXPECT_EQ(std::count(tools.begin(), tools.end(), "xdvipdfmx"), 0);
    ASSERT_FALSE(r->errors.empty());
    EXPECT_TRUE(has(r->errors.back().message, "no pages of output"));
}

// The shipped .bbl declares bbl format 3.1, and the database gone.bib is not in the project, so
// biber cannot make a fresh one. The job sets the file aside, compiles without a bibliography and
// publishes the result best-effort with a note.
TEST(JobSlow, ShippedBblOfAnotherBiblatexVersionIsSetAside) {
    REQUIRE_TEX("xelatex", "xdvipdfmx", "biber");
    Project p;
    p.write("main.bbl",
            "% $ biblatex auxiliary file $\n% $ biblatex bbl format version 3.1 $\n"
            "% Do not modify the above lines!\n\\begingroup\n\\endgroup\n");
    p.write("main.tex",
            "\\documentclass{article}\\usepackage[backend=biber]{biblatex}\\addbibresource{gone.bib}"
            "\\begin{document}See \\cite{knuth}.\\printbibliography\\end{document}\n");
    p.config("main.tex");
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->ok);
    EXPECT_TRUE(r->best_effort);
    EXPECT_TRUE(r->bib_skipped);
    EXPECT_EQ(r->reason->code(), "auth:best_effort");
    // Looked for in all the errors, as the undefined citation and the skipped tool may add notes
    // of their own and the position of this one is not promised.
    bool found = false;
    for (const auto& e : r->errors)
        if (has(e.message, "The shipped bibliography 'main.bbl' was made by another biblatex version")) found = true;
    EXPECT_TRUE(found);
}

// Both documents err on the same undefined macro and differ in length alone, measured against 30
// published pages. Twelve pages, or 40 percent, are refused as a collapse; twenty, or two thirds,
// are published best-effort. The limit lies somewhere between the two, and this test does not fix
// it more closely.
TEST(JobSlow, StructuralCollapseOfAnErroredCompile) {
    REQUIRE_TEX("pdflatex");
    for (int pages : {12, 20}) {
        SCOPED_TRACE(pages);
        Project p;
        std::string body;
        // The \newpage after the last page adds no empty one, since TeX ships no page without
        // content. The loop's count is therefore the page count the job reports.
        for (int i = 0; i < pages; ++i) body += "Page " + std::to_string(i + 1) + "\\newpage ";
        p.write("main.tex", "\\documentclass{article}\\begin{document}\\nosuchmacro " + body + "\\end{document}\n");
        auto& cfg = p.config("main.tex", EngineKind::Pdflatex);
        // Stands for the length of the PDF published earlier. It is the baseline the answer
        // repeats when it refuses the new one.
        cfg.published_pages = 30;
        auto r = p.run();
        ASSERT_TRUE(r) << r.error().report();
        EXPECT_EQ(r->engine_mode, "native");
        if (pages == 12) {
            EXPECT_FALSE(r->ok);
            EXPECT_EQ(r->reason->code(), "auth:structural_collapse");
            ASSERT_TRUE(r->structural_collapse);
            EXPECT_EQ(r->structural_collapse->baseline_pages, 30u);
            EXPECT_EQ(r->structural_collapse->pages, 12u);
        } else {
            EXPECT_TRUE(r->ok);
            EXPECT_TRUE(r->best_effort);
            EXPECT_EQ(r->pages, 20u);
        }
    }
}

// The document itself sets \pdfoutput=1, which turns the engine back to writing a PDF although the
// job asked for DVI. No DVI file comes of that, so the job compiles natively and names the cause.
TEST(JobSlow, PdfoutputInTheDviRouteFallsBackNatively) {
    REQUIRE_TEX("pdflatex", "dvipdfmx");
    Project p;
    p.write("main.tex", "\\pdfoutput=1\\documentclass{article}\\begin{document}Escaped.\\end{document}\n");
    auto& cfg = p.config("main.tex", EngineKind::Pdflatex);
    cfg.pdflatex_dvi = true;
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->engine_mode, "native");
    ASSERT_TRUE(r->fallback_reason);
    EXPECT_EQ(r->fallback_reason->code(), "auth:engine_mode_fallback:dvi_mode_escape");
    EXPECT_TRUE(has(pdf_text(*r->pdf_path), "Escaped."));
}

// A document the DVI route can serve, with no fallback. The answer carries the fingerprint of the
// project's content as compiled, the same kind of value that dvi_proven takes in the test after
// this one.
TEST(JobSlow, PdflatexDviRouteServesAndProvesItsFingerprint) {
    REQUIRE_TEX("pdflatex", "dvipdfmx");
    Project p;
    p.write("main.tex", "\\documentclass{article}\\begin{document}Through DVI.\\end{document}\n");
    auto& cfg = p.config("main.tex", EngineKind::Pdflatex);
    cfg.pdflatex_dvi = true;
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->engine_mode, "dvi");
    EXPECT_EQ(r->dvi_fingerprint, vornd::auth::mirror_fingerprint(p.mirror));
    ASSERT_TRUE(r->feed);
    EXPECT_TRUE(r->feed->second);
    EXPECT_TRUE(has(pdf_text(*r->pdf_path), "Through DVI."));
}

// Three jobs on one configuration: a runaway that falls back, a later document held to native by
// the cause learned, and the same document back on the DVI route once its fingerprint counts as
// proven. The order matters, as each step sets a field that the next job reads along with the
// earlier ones.
TEST(JobSlow, DviRunawayFallsBackAndStickyModeUnlatches) {
    REQUIRE_TEX("dvilualatex", "lualatex", "dvipdfmx");
    Project p;
    // Runs away only in DVI mode, so the native re-run is short.
    p.write("main.tex",
            "\\documentclass{article}\\begin{document}\\ifnum\\outputmode=0 \\count255=0 "
            "\\loop\\null\\newpage\\advance\\count255 by 1 \\ifnum\\count255<20000 \\repeat\\fi "
            "Native.\\end{document}\n");
    auto& cfg = p.config("main.tex", EngineKind::Lualatex);
    // Far below the 20000 pages the loop asks for, so the ceiling is what ends the DVI run. The
    // native run has a single page and stays clear of it.
    cfg.page_ceiling = 20;
    // The timing is the last argument of run_job, so this test calls that function directly, and
    // its three jobs share the one value.
    vornd::auth::JobTiming timing;
    timing.runner.watchdog_every = 4;
    vornd::auth::Progress progress = [](const std::string&) {};
    auto r = vornd::auth::run_job(cfg, vornd::auth::KillSwitch(), progress, std::nullopt, timing);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->engine, "lualatex");
    EXPECT_EQ(r->engine_mode, "native");
    ASSERT_TRUE(r->fallback_reason);
    EXPECT_EQ(r->fallback_reason->code(), "auth:engine_mode_fallback:dvi_page_runaway");
    ASSERT_FALSE(r->pass_log.empty());
    // The log keeps the abandoned DVI pass in front of the native ones, although the answer's
    // engine is lualatex. Whoever reads the first entry as the engine that made the PDF would be
    // wrong here.
    EXPECT_EQ(r->pass_log.front().tool, "dvilualatex");
    EXPECT_EQ(pdf_pages(*r->pdf_path), 1);

    // The session learned the cause: later jobs go native, unless the content was proven.
    p.write("main.tex", "\\documentclass{article}\\begin{document}Plain.\\end{document}\n");
    cfg.sticky_cause = vornd::reasons::FallbackCause::DviPageRunaway;
    auto sticky = vornd::auth::run_job(cfg, vornd::auth::KillSwitch(), progress, std::nullopt, timing);
    ASSERT_TRUE(sticky);
    EXPECT_TRUE(sticky->fallback_sticky);
    EXPECT_EQ(sticky->engine_mode, "native");
    // Taken after the edit above, so that it matches the content the next job compiles. A
    // fingerprint from before the edit would prove other content and leave the job native.
    cfg.dvi_proven.insert(vornd::auth::mirror_fingerprint(p.mirror));
    auto unlatched = vornd::auth::run_job(cfg, vornd::auth::KillSwitch(), progress, std::nullopt, timing);
    ASSERT_TRUE(unlatched) << unlatched.error().report();
    // sticky_cause is still set for this job. The proven fingerprint outweighs it, and
    // stream_unlatched reports that this happened.
    EXPECT_EQ(unlatched->engine_mode, "dvi");
    EXPECT_TRUE(unlatched->stream_unlatched);
    EXPECT_TRUE(unlatched->ok);
}

// Runs the job, then the same programs by hand in a fixed order, and compares page counts and
// text. The comparison is not byte for byte, so differences in a PDF that do not show on the page
// do not matter.
TEST(JobSlow, MatchesAFixedScriptOfTheSamePrograms) {
    REQUIRE_TEX("xelatex", "xdvipdfmx", "bibtex");
    Project p;
    p.write("refs.bib", kRefs);
    p.write("main.tex",
            "\\documentclass{article}\\begin{document}\\section{A}\\label{a}See \\ref{a}, "
            "\\cite{knuth} and \\cite{lamport}.\\bibliographystyle{plain}\\bibliography{refs}"
            "\\end{document}\n");
    auto& cfg = p.config("main.tex");
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().report();
    ASSERT_TRUE(r->ok);

    // The oracle: the same programs, arguments and environment, in a fixed order, into a
    // folder of its own.
    const fs::path out = p.dir.path() / "oracle";
    fs::create_directories(out);
    qvtest::RunOptions opt;
    opt.cwd = p.mirror;
    // The epoch is the job's own. With a clock of its own the second run could print another date
    // wherever a document uses one.
    opt.env = {{"SOURCE_DATE_EPOCH", std::to_string(cfg.epoch)},
               {"FORCE_SOURCE_DATE", "1"},
               {"max_print_line", "10000"},
               {"TEXINPUTS", ".:" + p.mirror.string() + ":"}};
    const std::vector<std::string> tex{"xelatex",
                                       "-no-pdf",
                                       "-shell-restricted",
                                       "-interaction=nonstopmode",
                                       "-file-line-error",
                                       "-synctex=1",
                                       "-output-directory=" + out.string(),
                                       "main.tex"};
    // A copy, so that the engine's options stay as they are. bibtex takes no output folder and
    // works where main.aux is, so it starts in the oracle's folder and finds refs.bib in the
    // project through BIBINPUTS.
    qvtest::RunOptions bib = opt;
    bib.cwd = out;
    bib.env["BIBINPUTS"] = ".:" + p.mirror.string() + ":";
    for (const auto& step : std::vector<std::pair<std::vector<std::string>, qvtest::RunOptions*>>{
             {tex, &opt}, {{"bibtex", "main"}, &bib}, {tex, &opt}, {tex, &opt}})
        ASSERT_TRUE(qvtest::run(step.first, *step.second).ok()) << step.first[0];
    qvtest::RunOptions conv = opt;
    conv.cwd = out;
    ASSERT_TRUE(qvtest::run({"xdvipdfmx", "-v", "-E", "-o", "main.pdf", "main.xdv"}, conv).ok());

    EXPECT_EQ(pdf_pages(*r->pdf_path), pdf_pages(out / "main.pdf"));
    EXPECT_EQ(pdf_text(*r->pdf_path), pdf_text(out / "main.pdf"));
    EXPECT_EQ(Project::tools(*r), (std::vector<std::string>{"xelatex", "bibtex", "xelatex", "xelatex", "xdvipdfmx"}));
}

// Each section refers to the next one and the last wraps round to the first: i % 50 + 1 gives 2
// for section 1 and 1 for section 50. Nearly all the references point forward, so they need a
// later pass to resolve.
TEST(JobSlow, FiftyPagesWithReferencesAndBiber) {
    REQUIRE_TEX("xelatex", "xdvipdfmx", "biber");
    Project p;
    p.write("refs.bib", kRefs);
    std::string body;
    for (int i = 1; i <= 50; ++i)
        body += "\\section{S" + std::to_string(i) + "}\\label{s" + std::to_string(i) + "}See \\ref{s" +
                std::to_string(i % 50 + 1) + "} and \\cite{" + (i % 2 ? "knuth" : "lamport") + "}.\\newpage\n";
    p.write("main.tex",
            "\\documentclass{article}\\usepackage[backend=biber]{biblatex}\\addbibresource{refs.bib}"
            "\\begin{document}\n" +
                body + "\\printbibliography\\end{document}\n");
    p.config("main.tex");
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->ok);
    EXPECT_TRUE(r->converged);
    // Fifty pages of one section each, ended by \newpage, and one more for the bibliography.
    EXPECT_EQ(r->pages, 51u);
    const std::string text = pdf_text(*r->pdf_path);
    // Section 1 refers to section 2 and, being odd, cites the first entry, which biblatex's
    // default sorting by name puts at [1]. An unresolved reference or citation would leave no such
    // text.
    EXPECT_TRUE(has(text, "See 2 and [1]")) << text.substr(0, 200);
    auto tools = Project::tools(*r);
    EXPECT_EQ(std::count(tools.begin(), tools.end(), "biber"), 1);
}

// The document would run to 200000 pages, long enough for the kill to arrive while the engine is
// at work. The job must then answer as killed, with a value and not an error.
TEST(JobSlow, KillDuringAPassEndsTheJobAsKilled) {
    REQUIRE_TEX("xelatex");
    Project p;
    p.write("main.tex",
            "\\documentclass{article}\\begin{document}\\count255=0 \\loop\\null\\newpage"
            "\\advance\\count255 by 1 \\ifnum\\count255<200000 \\repeat\\end{document}\n");
    p.config("main.tex");
    vornd::auth::KillSwitch kill;
    // Killed once the engine is writing its log, so the kill lands inside pass 1.
    std::thread killer([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The wait has a limit, so an engine that never starts its log cannot hang the test: after
        // 60 seconds the kill is sent regardless.
        while (!fs::exists(p.build() / "main.log") && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill.kill();
    });
    auto r = p.run(kill);
    // Joined before the first assertion: ASSERT_TRUE returns from the test when it fails, and
    // destroying a thread that is still joinable ends the whole program.
    killer.join();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->killed);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->reason->code(), "auth:killed_superseded");
    // The pass that was cut off is counted, and no other follows. A kill must not set off the
    // retry that a failed first pass gets.
    EXPECT_EQ(r->passes, 1u);
}

// Puts a cut .aux in the build folder before the first job, as an interrupted job could leave it.
// The document is sound, so the error can only come from that file, and removing it has to be
// enough.
TEST(JobSlow, ATornAuxFromAnEarlyJobIsRetriedOnce) {
    REQUIRE_TEX("xelatex", "xdvipdfmx");
    Project p;
    p.write("main.tex", "\\documentclass{article}\\begin{document}Fine.\\end{document}\n");
    // Without best effort the errored first pass counts as one without output: retried.
    p.config("main.tex").best_effort = false;
    fs::create_directories(p.build());
    // The braces of \newlabel never close, so TeX is still reading its argument when the file
    // ends, which is an error in the first pass.
    qvtest::write_file(p.build() / "main.aux", "\\relax\n\\newlabel{a}{{1}{1\n\\csname broken");
    // Set up before the job runs: the retry is recognised by its warning, and the capture has to
    // be in place when that is logged.
    vornd_test::LogCapture logs;
    auto r = p.run();
    bool retried = false;
    for (const auto& l : logs.lines("warning"))
        if (l.starts_with("pass 1 failed; removed possibly-torn aux family from build.tmp and retrying once: ["))
            retried = true;
    EXPECT_TRUE(retried);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->ok) << (r->errors.empty() ? "" : r->errors[0].message);
    ASSERT_GE(r->pass_log.size(), 2u);
    // The pair of exit codes shows the course of the retry: the pass that read the cut file
    // failed, and the one after its removal succeeded.
    EXPECT_NE(r->pass_log[0].exit_code, 0);
    EXPECT_EQ(r->pass_log[1].exit_code, 0);
}

// One build folder serves two documents with different bibliography systems. The restart is
// recognised by its warning, since the final answer looks like that of any good bibtex job.
TEST(JobSlow, AnEarlierJobsBblThisJobReadsRestartsFromAnEmptyFamily) {
    REQUIRE_TEX("xelatex", "xdvipdfmx", "biber", "bibtex");
    Project p;
    p.write("refs.bib", kRefs);
    p.write("main.tex",
            "\\documentclass{article}\\usepackage[backend=biber]{biblatex}\\addbibresource{refs.bib}"
            "\\begin{document}See \\cite{knuth}.\\printbibliography\\end{document}\n");
    p.config("main.tex");
    auto first = p.run();
    ASSERT_TRUE(first && first->ok);
    // The same document moves to plain bibtex: the carried biblatex .bbl is read by the first
    // pass before bibtex can replace it.
    p.write("main.tex",
            "\\documentclass{article}\\begin{document}See \\cite{knuth}.\\bibliographystyle{plain}"
            "\\bibliography{refs}\\end{document}\n");
    vornd_test::LogCapture logs;
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->ok) << (r->errors.empty() ? "" : r->errors[0].message);
    EXPECT_EQ(r->bib_tool, "bibtex");
    bool restarted = false;
    for (const auto& l : logs.lines("warning"))
        if (l.starts_with("restarting the job from an empty aux family; removed [")) restarted = true;
    EXPECT_TRUE(restarted);
    EXPECT_TRUE(has(pdf_text(*r->pdf_path), "The TeXbook"));
}

// The engine is a shell script, so that the timing is fixed: its first call errs but delivers a
// page, its second sleeps. The job must then fall back on the output of pass 1 and say so, rather
// than fail for lack of time.
TEST(JobSlow, TimeRunningOutAfterAnErroredPassPublishesItBestEffort) {
    REQUIRE_TEX("pdflatex");
    Project p;
    // A real one-page PDF for the stand-in engine to "write".
    const fs::path pdfdir = p.dir.path() / "pdf";
    fs::create_directories(pdfdir);
    qvtest::write_file(pdfdir / "one.tex", "\\documentclass{article}\\begin{document}One.\\end{document}\n");
    qvtest::RunOptions o;
    o.cwd = pdfdir;
    ASSERT_TRUE(qvtest::run({"pdflatex", "-interaction=nonstopmode", "one.tex"}, o).ok());
    // Pass 1 errs but writes its PDF and a changed aux (so a rerun is wanted); pass 2 hangs.
    const fs::path engine = p.dir.path() / "fake-pdflatex";
    // The script reads the build folder from -output-directory and leaves a marker file there, by
    // which it knows its second call. Its log holds the two lines the job needs: an error with
    // file and line, and the statement that output was written. The exec before sleep replaces the
    // shell, so a signal to the process reaches the sleeper itself.
    qvtest::write_file(engine,
                       "#!/bin/sh\nfor a; do case \"$a\" in -output-directory=*) B=\"${a#*=}\";; esac; done\n"
                       "if [ -e \"$B/.second\" ]; then exec sleep 30; fi\n: > \"$B/.second\"\n"
                       "cp " +
                           (pdfdir / "one.pdf").string() +
                           " \"$B/main.pdf\"\n"
                           "echo '\\relax x' > \"$B/main.aux\"\n"
                           "printf './main.tex:3: Undefined control sequence.\\nOutput written on main.pdf (1 page, "
                           "100 bytes).\\n' > \"$B/main.log\"\nexit 1\n");
    fs::permissions(engine, fs::perms::owner_all);
    p.write("main.tex", "x");
    {
        qvtest::ScopedEnv e("VORN_AUTH_PDFLATEX", engine.string());
        // Two seconds leave room for the quick first pass and fall well short of the 30 that the
        // second one sleeps.
        p.config("main.tex", EngineKind::Pdflatex).job_timeout = std::chrono::seconds(2);
    }
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->ok);
    EXPECT_TRUE(r->best_effort);
    EXPECT_EQ(r->passes, 2u);
    ASSERT_FALSE(r->errors.empty());
    // The document's own error stays in front, and the note on the lost time is looked for
    // anywhere in the list, so a reader sees the cause before the circumstances.
    EXPECT_EQ(r->errors.front().message, "Undefined control sequence.");
    bool note = false;
    for (const auto& e : r->errors)
        if (e.message ==
            "The compile ran out of time in pdflatex pass 2 after an errored pass; the output of pass 1 "
            "is published best-effort.")
            note = true;
    EXPECT_TRUE(note);
    EXPECT_EQ(pdf_pages(*r->pdf_path), 1);
}

// A job whose passes throw (the scheduler answers it infra:io) takes the copy of its
// errored pass with it, as every job that publishes nothing does before its answer: the
// first pass errs, writes its output and asks for a second, whose start throws.
TEST(JobSlow, AJobThatThrowsLeavesNoCopyOfItsErroredPass) {
    // The hook throws as the second pass begins, out of the job and into this test. By then the
    // copy of the first pass exists, which the job has to remove while the exception unwinds.
    REQUIRE_TEX("xelatex");
    Project p;
    p.write("main.tex",
            "\\documentclass{article}\\makeatletter\\begin{document}\n"
            "\\immediate\\write\\@auxout{\\gdef\\string\\secondpass{}}\\undefinedcommand Words.\n\\end{document}\n");
    p.config("main.tex");
    const fs::path copy = vornd::auth::best_effort_snapshot_dir(p.build());
    bool copied = false;
    p.on_phase = [&](const std::string& phase) {
        if (phase != "xelatex:2") return;
        // Noted at the moment of the throw. Without it the last check would also hold for a job
        // that had never made a copy.
        copied = fs::exists(copy);
        throw std::runtime_error("thrown at the second pass");
    };
    EXPECT_THROW((void)p.run(), std::runtime_error);
    EXPECT_TRUE(copied) << "no second pass with a copy of the first";
    EXPECT_FALSE(fs::exists(copy)) << "the copy of the errored pass outlived the job";
}

// An errored pass's output that cannot be put back for a cause other than room: a folder
// in the way, which the second pass's engine cannot write either (so that it gives no
// output and the first pass's is to be published best-effort). The job answers infra:io
// naming the file and the cause, publishes nothing (the last good PDF stays, byte for
// byte), and leaves the last good job's auxiliary files, whole, or none: the fixed
// document's next job reads no cut or mixed file in its first pass, and builds.
TEST(JobSlow, AnErroredPassWhoseOutputCannotBePutBackEndsTheJobInfraIoAndPublishesNothing) {
    REQUIRE_TEX("xelatex", "xdvipdfmx", "pdftotext");
    // A document of two fixed sections with room for a body between them. A section put there
    // becomes number 2 and moves the last one to 3, so the labels in the auxiliary files change
    // with the body.
    auto document = [](const std::string& body) {
        return "\\documentclass{article}\\begin{document}\\section{One}\\label{one}See \\ref{two}.\n" + body +
               "\\section{Two}\\label{two}Words.\n\\end{document}\n";
    };
    // Two rows, by which file is blocked. A blocked main.xdv leaves the auxiliary files free to be
    // restored; a blocked main.aux is itself one of them, so the set cannot come back whole and
    // none of it may stay.
    const struct Case {
        const char* in_the_way;  // the snapshot's file a folder stands in the way of
        bool family_back;        // the last good family can be put back (not in the way)
    } cases[] = {{"main.xdv", true}, {"main.aux", false}};
    // One row; a row that fails ends alone.
    auto run = [&](const Case& c) {
        Project p;
        p.write("main.tex", document("The good one."));
        p.config("main.tex");
        auto good = p.run();
        ASSERT_TRUE(good && good->ok);
        const std::string good_pdf = qvtest::read_file(p.build() / "main.pdf");
        // The family as the session published it after the good job. It is the reference for what
        // the failed job may leave in the build folder, and for the published copy, which must not
        // change at all.
        const Family published = p.publish();
        ASSERT_FALSE(published.empty());

        // The first pass errs, writes its output and a new label (a second pass is wanted).
        p.write("main.tex", document("\\undefinedcommand\\section{Three}\\label{three}See \\ref{three}."));
        const fs::path way = p.build() / c.in_the_way;
        p.on_phase = [&](const std::string& phase) {
            if (phase != "xelatex:2") return;
            // Replaces the first pass's file by a folder just before the second pass starts, after
            // the snapshot was taken. The file inside matters: an empty folder could simply be
            // removed, and the error expected below is "Directory not empty".
            fs::remove(way);
            fs::create_directories(way);
            qvtest::write_file(way / "x", "in the way");
        };
        auto r = p.run();
        // Taken away before the next job, whose own second pass would otherwise have a folder put
        // in its way again.
        p.on_phase = nullptr;
        ASSERT_TRUE(r) << r.error().report();
        // The list ends with the second pass: no converter ran, so nothing was made that could
        // have been published.
        ASSERT_EQ(Project::tools(*r), (std::vector<std::string>{"xelatex", "xelatex"}));
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->reason ? r->reason->code() : "", "infra:io");
        ASSERT_FALSE(r->errors.empty());
        EXPECT_EQ(r->errors.size(), 1u);
        const std::string& message = r->errors[0].message;
        EXPECT_NE(message.find("build.tmp/" + std::string(c.in_the_way)), std::string::npos) << message;
        EXPECT_NE(message.find("Directory not empty"), std::string::npos) << message;
        EXPECT_FALSE(r->pdf_path) << "a PDF is named";
        // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, which would print both PDFs byte
        // by byte on a failure.
        EXPECT_TRUE(qvtest::read_file(p.build() / "main.pdf") == good_pdf) << "the last good PDF changed";
        EXPECT_FALSE(fs::exists(vornd::auth::best_effort_snapshot_dir(p.build()))) << "a snapshot is left";
        const std::string left = family_difference(family_of(p.build()), c.family_back ? published : Family{});
        EXPECT_EQ(left, "") << (c.family_back ? "the last good family is not back" : "a family file is left");
        EXPECT_EQ(family_difference(family_of(p.published()), published), "") << "the published family changed";

        fs::remove_all(way);
        p.write("main.tex", document("\\section{Three}\\label{three}See \\ref{three}, fixed."));
        r = p.run_expecting_a_clean_first_pass();
        ASSERT_TRUE(r) << r.error().report();
        EXPECT_TRUE(r->ok) << (r->errors.empty() ? "" : r->errors[0].message);
        ASSERT_TRUE(r->pdf_path);
        // The new section stands between the two fixed ones, so its reference to itself reads 2.
        // The text shows that the fixed document was built with its labels resolved, and not with
        // those of the good job, where 2 was the last section.
        EXPECT_NE(pdf_text(*r->pdf_path).find("Three See 2, fixed."), std::string::npos) << pdf_text(*r->pdf_path);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in_the_way);
        run(c);
    }
}

// A document whose bibliography tool must stay idle. The tool is the program that may not appear
// among those run, and the note is a piece of the message that must explain it.
struct VetoCase {
    const char* name;
    const char* tex;
    const char* tool;
    const char* note;
};
void PrintTo(const VetoCase& c, std::ostream* os) { *os << c.name; }

class Vetoes : public ::testing::TestWithParam<VetoCase> {};

// A database that is not in the project (or is remote) keeps the bibliography tool from
// running, and the job says why.
TEST_P(Vetoes, ToolIsNotRunAndTheNoteSaysWhy) {
    REQUIRE_TEX("xelatex", "xdvipdfmx", "bibtex", "biber");
    Project p;
    p.write("main.tex", GetParam().tex);
    p.config("main.tex");
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().report();
    auto tools = Project::tools(*r);
    EXPECT_EQ(std::count(tools.begin(), tools.end(), std::string(GetParam().tool)), 0);
    // Three things are asked together: the tool did not run, the answer is flagged, and a note
    // tells the user. The test leaves open whether the job counts as ok.
    EXPECT_TRUE(r->bib_skipped);
    bool noted = false;
    for (const auto& e : r->errors)
        if (has(e.message, GetParam().note)) noted = true;
    EXPECT_TRUE(noted);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Vetoes,
    ::testing::Values(
        VetoCase{"bibtex_missing_database",
                 "\\documentclass{article}\\begin{document}\\cite{knuth}\\bibliographystyle{plain}\\bibliography{gone}"
                 "\\end{document}\n",
                 "bibtex",
                 "bibtex was not run: the bibliography database(s) gone.bib are not in the project, and no main.bbl "
                 "was shipped."},
        VetoCase{"biber_remote_datasource",
                 "\\documentclass{article}\\usepackage[backend=biber]{biblatex}"
                 "\\addbibresource[location=remote]{https://example.org/refs.bib}\\begin{document}\\cite{knuth}"
                 "\\printbibliography\\end{document}\n",
                 "biber",
                 "Remote bibliography sources are not supported on the server, so biber was not run: "
                 "https://example.org/refs.bib."}),
    [](const ::testing::TestParamInfo<VetoCase>& i) { return std::string(i.param.name); });

// A document for which DVI output would be wrong or incomplete, with the cause expected. The cause
// is the last part of the reason's code, after the common prefix that the test puts in front.
struct GuardCase {
    const char* name;
    const char* tex;
    const char* extra_file;  // a project file that mentions \pdfliteral, or ""
    const char* cause;
};
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class DviGuards : public ::testing::TestWithParam<GuardCase> {};

// A dvilualatex document the DVI route cannot serve correctly is compiled natively.
TEST_P(DviGuards, FallBackToNativeLualatex) {
    REQUIRE_TEX("dvilualatex", "lualatex", "dvipdfmx");
    Project p;
    p.write("main.tex", GetParam().tex);
    // An empty string means no second file. The document never loads macros.sty, and the mention
    // of \pdfliteral in it is a TeX comment, so its presence in the project is enough for the
    // guard.
    if (*GetParam().extra_file) p.write("macros.sty", GetParam().extra_file);
    // No setting asks for DVI here, unlike in the pdflatex tests, which set pdflatex_dvi. With
    // lualatex the route is taken unless something speaks against it.
    p.config("main.tex", EngineKind::Lualatex);
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->ok) << (r->errors.empty() ? "" : r->errors[0].message);
    EXPECT_EQ(r->engine_mode, "native");
    ASSERT_TRUE(r->fallback_reason);
    EXPECT_EQ(r->fallback_reason->code(), std::string("auth:engine_mode_fallback:") + GetParam().cause);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DviGuards,
    ::testing::Values(
        GuardCase{"luatex85_with_pdfliteral",
                  "\\documentclass{article}\\usepackage{luatex85}\\begin{document}Literal.\\end{document}\n",
                  "% uses \\pdfliteral somewhere\n", "pdf_literal_silent_drop"},
        GuardCase{"harfbuzz_font",
                  "\\documentclass{article}\\usepackage{fontspec}\\setmainfont{DejaVu Sans}[Renderer=HarfBuzz]"
                  "\\begin{document}Shaped.\\end{document}\n",
                  "", "harfbuzz_renderer"}),
    [](const ::testing::TestParamInfo<GuardCase>& i) { return std::string(i.param.name); });

// \pdfcatalog works only when pdfTeX writes a PDF and is an error in DVI mode. The document leaves
// the output mode alone, unlike the one that sets \pdfoutput, so the job reports a cause of its
// own for it and compiles natively.
TEST(JobSlow, PdfOnlyPrimitiveInTheDviRouteFallsBack) {
    REQUIRE_TEX("pdflatex", "dvipdfmx");
    Project p;
    p.write("main.tex",
            "\\documentclass{article}\\begin{document}\\pdfcatalog{/PageMode /UseNone}Catalog."
            "\\end{document}\n");
    auto& cfg = p.config("main.tex", EngineKind::Pdflatex);
    cfg.pdflatex_dvi = true;
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->engine_mode, "native");
    ASSERT_TRUE(r->fallback_reason);
    EXPECT_EQ(r->fallback_reason->code(), "auth:engine_mode_fallback:pdf_mode_primitive");
}

}  // namespace
