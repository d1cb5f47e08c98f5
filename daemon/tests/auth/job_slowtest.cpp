// Real authoritative jobs against TeX Live's programs, on projects made at test time.
#include <gtest/gtest.h>

#include "auth/jobfixture.h"
#include "auth/passloop.h"
#include "qvtest/support.h"

using namespace jobfixture;
using vornd::auth::EngineKind;
using vornd::reasons::Kind;

namespace {

const char* kRefs = "@book{knuth, author={Donald Knuth}, title={The TeXbook}, year={1984}, publisher={AW}}\n"
                    "@book{lamport, author={Leslie Lamport}, title={LaTeX}, year={1994}, publisher={AW}}\n";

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
    EXPECT_FALSE(r->engine_mode);
    EXPECT_EQ(r->pages, 1u);
    ASSERT_TRUE(r->pdf_path);
    EXPECT_EQ(pdf_text(*r->pdf_path), "Hello world. 1");
    EXPECT_TRUE(r->aux_sum);
    ASSERT_TRUE(r->feed);
    EXPECT_FALSE(r->feed->second);
    // A cold build folder: the first pass writes main.aux, so a second one confirms it.
    EXPECT_EQ((std::vector<std::string>{"xelatex", "xelatex", "xdvipdfmx"}), Project::tools(*r));
    EXPECT_EQ((std::vector<std::string>{"xelatex:1", "xelatex:2", "xdvipdfmx"}), p.phases);
    // The same content again: one pass settles it.
    auto again = p.run();
    ASSERT_TRUE(again);
    EXPECT_EQ((std::vector<std::string>{"xelatex", "xdvipdfmx"}), Project::tools(*again));
    EXPECT_EQ(again->aux_sum, r->aux_sum);
}

TEST(JobSlow, BibtexRunsOncePerUnchangedCitations) {
    REQUIRE_TEX("xelatex", "xdvipdfmx", "bibtex");
    Project p;
    p.write("refs.bib", kRefs);
    p.write("main.tex", "\\documentclass{article}\\begin{document}See \\cite{knuth}.\\bibliographystyle{plain}"
                        "\\bibliography{refs}\\end{document}\n");
    p.config("main.tex");
    auto r = p.run();
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->ok);
    EXPECT_EQ((std::vector<std::string>{"xelatex", "bibtex", "xelatex", "xelatex", "xdvipdfmx"}), Project::tools(*r));
    EXPECT_EQ(r->bib_tool, "bibtex");
    EXPECT_NE(pdf_text(*r->pdf_path).find("The TeXbook"), std::string::npos);
    // A text-only edit: the citations did not change, the .bbl is current.
    p.write("main.tex", "\\documentclass{article}\\begin{document}Now see \\cite{knuth}.\\bibliographystyle{plain}"
                        "\\bibliography{refs}\\end{document}\n");
    auto again = p.run();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->ok);
    auto tools = Project::tools(*again);
    EXPECT_LE(std::count(tools.begin(), tools.end(), "bibtex"), 1);
}

}  // namespace
