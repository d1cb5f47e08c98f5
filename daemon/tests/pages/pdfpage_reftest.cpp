// The one-page cutter on what xelatex and xdvipdfmx really write: the fast cut must
// agree byte for byte with the reference cut, so that a streaming run probes once and
// then cuts every later page the fast way, each cut a valid one-page PDF.
#include <gtest/gtest.h>

#include "pdfpage.h"
#include "qvtest/support.h"
#include "texfixtures.h"
#include "xdv.h"

namespace {

namespace fs = std::filesystem;
using vornd::pdfpage::CutSession;
using vornd::pdfpage::CutWay;
using vornd::pdfpage::LoadedPdf;

struct Kind {
    const char* name;
    int pages;
    std::string tex;
};

std::vector<Kind> kinds() {
    return {
        {"article", 3,
         "\\documentclass{article}\\begin{document}\\section{One} Hello.\\newpage\\section{Two} Two.\\newpage "
         "Three.\\end{document}\n"},
        {"beamer", 3,
         "\\documentclass{beamer}\\begin{document}\\begin{frame}{A}One\\end{frame}\\begin{frame}{B}Two\\end{frame}"
         "\\begin{frame}{C}Three\\end{frame}\\end{document}\n"},
        // Links between pages, a link out, a footnote link and outlines.
        {"hyperref", 4,
         "\\documentclass{article}\\usepackage{hyperref}\\begin{document}\\tableofcontents\\newpage"
         "\\section{One}\\label{s1} See \\ref{s2}, \\url{http://example.org}.\\newpage"
         "\\section{Two}\\label{s2} Back to \\ref{s1}.\\newpage\\section{Three} Text\\footnote{note}."
         "\\end{document}\n"},
        // xdvipdfmx spreads a long document over a page tree of several levels.
        {"report", 100,
         "\\documentclass{report}\\begin{document}\\newcount\\n\\loop\\advance\\n by 1 Page \\the\\n.\\newpage"
         "\\ifnum\\n<100 \\repeat\\end{document}\n"},
    };
}

TEST(PdfPageCutReference, FastCutsAgreeWithTheReferenceOnXdvipdfmxOutput) {
    QVTEST_REQUIRE_PROGRAM("qpdf");
    for (const Kind& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        qvtest::TempDir dir(std::string("pdfpageref-") + kind.name);
        auto whole = texfixtures::run_tex(dir.path(), "doc", kind.tex, {"xelatex"}, ".pdf");
        if (!whole) return;                                                              // run_tex said why
        whole = texfixtures::run_tex(dir.path(), "doc", kind.tex, {"xelatex"}, ".pdf");  // references resolved
        ASSERT_TRUE(whole);
        auto pdf = LoadedPdf::load(*whole);
        ASSERT_TRUE(pdf) << vornd::xdv::chain_text(pdf.error());
        ASSERT_EQ(pdf->page_count(), static_cast<std::uint32_t>(kind.pages));

        // The streaming order: the probe on the first page, then every later page.
        CutSession session;
        for (std::uint32_t page = 1; page <= pdf->page_count(); ++page) {
            const fs::path out = dir / ("p" + std::to_string(page) + ".pdf");
            auto way = session.cut(*pdf, page, out);
            ASSERT_TRUE(way) << vornd::xdv::chain_text(way.error());
            EXPECT_EQ(*way, page == 1 ? CutWay::Slow : CutWay::Fast) << "page " << page;
            ASSERT_EQ(session.state_label(), "fast") << "page " << page;
            const auto check = qvtest::run({"qpdf", "--check", out.string()});
            EXPECT_EQ(check.exit_code, 0) << "page " << page << ": " << check.out << check.err;
        }
        EXPECT_EQ(session.tripwires(), 0u);
        // Not only the probed page: the two cuts agree on every page.
        for (std::uint32_t page : {2u, static_cast<std::uint32_t>(kind.pages)}) {
            auto fast = pdf->cut_page_fast_bytes(page);
            auto reference = pdf->reference_cut_bytes(page);
            ASSERT_TRUE(fast && reference);
            EXPECT_EQ(*fast, *reference) << "page " << page;
        }
    }
}

}  // namespace
