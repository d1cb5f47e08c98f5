// PDF and EPS figures drawn through the figure fence, against TeX Live: figures
// made by pdflatex (embedded fonts, a page turned by /Rotate, a page with a crop
// box, chosen with page=) and by latex + dvips -E, placed by xelatex -no-pdf and
// drawn by quarvelle-headless, compared with pdftoppm of xdvipdfmx's PDF of the
// same XDV file (xdvipdfmx converts EPS with Ghostscript's pdfwrite too). A PDF
// previewed as the document is compared with pdftoppm of the same file. The
// cache cases follow the fence's statistics lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "driver_session.h"
#include "qvtest/image_compare.h"
#include "qvtest/support.h"
#include "texlive_docs.h"

namespace fs = std::filesystem;

namespace {

const char* kFigure = R"(\documentclass{article}
\usepackage[paperwidth=8cm,paperheight=5cm,margin=5mm]{geometry}
\usepackage{xcolor}
\pagestyle{empty}
\begin{document}
\textbf{Plain page} with \emph{text} $x^2+y^2=\sqrt{z}$.\par
\textcolor{red}{\rule{3cm}{8mm}}\textcolor{blue}{\rule{1cm}{1cm}}
\newpage
\pdfpageattr{/Rotate 90}
\textbf{Turned page} of the figure.\par\textcolor{green!50!black}{\rule{5cm}{5mm}}
\newpage
\pdfpageattr{/CropBox [20 30 180 120]}
\textbf{Cropped page}, only part shows.\par\textcolor{orange}{\rule{6cm}{1cm}}
\end{document}
)";

// A document previewed as itself: text pages, one turned, one cropped.
const char* kDocument = R"(\documentclass{article}
\usepackage[a6paper,margin=1cm]{geometry}
\usepackage{xcolor}
\pagestyle{empty}
\begin{document}
\section{A document}
Plain text in Computer Modern, \emph{italic}, $e^{i\pi}+1=0$.\par
\textcolor{red}{\rule{3cm}{4mm}}
\newpage
\pdfpageattr{/Rotate 90}
\textbf{Turned page} of the document, with more words on it.\par\textcolor{green!50!black}{\rule{5cm}{3mm}}
\newpage
\pdfpageattr{/CropBox [20 30 250 380]}
\textbf{Cropped page}, only part shows.\par\textcolor{orange}{\rule{4cm}{5mm}}
\end{document}
)";

const char* kEps = R"(\documentclass{article}
\usepackage{xcolor}
\pagestyle{empty}
\begin{document}
\textbf{EPS figure} $\int_0^1 x\,dx$ \textcolor{magenta}{\rule{2cm}{6mm}}
\end{document}
)";

bool require_programs(std::initializer_list<const char*> programs) {
    for (const char* p : programs)
        if (!qvtest::reference_available(p)) return false;
    if (!qvtest::pdfium_library()) {
        ADD_FAILURE() << "libpdfium.so not fetched (scripts/install-deps)";
        return false;
    }
    return true;
}

qvtest::RunResult run_in(const fs::path& dir, const std::vector<std::string>& argv,
                         std::map<std::string, std::optional<std::string>> env = {}) {
    qvtest::RunOptions opt;
    opt.cwd = dir;
    opt.env = std::move(env);
    return qvtest::run(argv, opt);
}

// pdflatex's three-page figure (or another source) in dir/<name>.pdf.
void make_pdf_figure(const qvtest::TempDir& dir, const std::string& name = "fig", const char* source = kFigure) {
    qvtest::write_file(dir / (name + ".tex"), source);
    auto r = run_in(dir.path(), {"pdflatex", "-interaction=nonstopmode", name + ".tex"});
    ASSERT_TRUE(r.ok()) << r.out;
}

// The first page of ours.xdv drawn by the driver against the first page of
// reference.xdv drawn by xdvipdfmx + pdftoppm (the same file, unless a special
// xdvipdfmx does not know needs a stand-in of the same drawing).
void compare_first_page(const qvtest::TempDir& dir, const std::string& ours_name, const std::string& ref_name,
                        int dpi) {
    for (const std::string& name : {ours_name, ref_name}) {
        auto xdv = run_in(dir.path(), {"xelatex", "-no-pdf", "-interaction=nonstopmode", name + ".tex"});
        ASSERT_TRUE(xdv.ok()) << xdv.out;
    }
    auto pdf = run_in(dir.path(), {"xdvipdfmx", "-q", ref_name + ".xdv"});
    ASSERT_TRUE(pdf.ok()) << pdf.err;
    const std::string ref = ref_name + "-ref" + std::to_string(dpi);
    auto pp =
        run_in(dir.path(), {"pdftoppm", "-r", std::to_string(dpi), "-png", "-singlefile", ref_name + ".pdf", ref});
    ASSERT_TRUE(pp.ok()) << pp.err;
    const fs::path out = dir / (ours_name + "-pages" + std::to_string(dpi));
    auto ours = run_in(dir.path(), {qvtest::program("quarvelle-headless").string(), "-texlive", "--raster-dir",
                                    out.string(), "--raster-dpi", std::to_string(dpi), ours_name + ".xdv"});
    ASSERT_EQ(ours.exit_code, 0) << ours.err;
    EXPECT_EQ(ours.out.find("figure-dropped"), std::string::npos) << ours.out;
    const qvtest::RgbImage page = qvtest::read_png(out / "p0-g1.png");
    const qvtest::RgbImage reference = qvtest::read_png(dir / (ref + ".png"));
    ASSERT_FALSE(page.empty()) << ours.out << ours.err;
    std::printf("[ figures  ] %s at %d dpi: %s\n", ours_name.c_str(), dpi,
                qvtest::compare_images(page, reference).describe().c_str());
    EXPECT_EQ(qvtest::check_images(page, reference, ours_name + "-" + std::to_string(dpi)), "");
}

class FenceFigures : public testing::TestWithParam<int> {};

TEST_P(FenceFigures, PdfFiguresLikeXdvipdfmx) {
    if (!require_programs({"pdflatex", "xelatex", "xdvipdfmx", "pdftoppm"})) return;
    qvtest::TempDir dir("qv-fence-pdf");
    make_pdf_figure(dir);
    if (testing::Test::HasFatalFailure()) return;
    dir.write("pdffigs.tex", R"(\documentclass{article}
\usepackage[a6paper,margin=1cm]{geometry}
\usepackage{graphicx}
\pagestyle{empty}
\begin{document}
Before.\par
\includegraphics[width=6cm]{fig.pdf}\par
\includegraphics[page=2,height=3cm]{fig.pdf}\quad
\includegraphics[page=3,width=4cm]{fig.pdf}\par
\includegraphics[width=3cm,angle=30]{fig.pdf}\par
After.
\end{document}
)");
    compare_first_page(dir, "pdffigs", "pdffigs", GetParam());
}

TEST_P(FenceFigures, EpsFiguresAndPsfileSpecialsLikeXdvipdfmx) {
    if (!require_programs({"latex", "dvips", "gs", "xelatex", "xdvipdfmx", "pdftoppm"})) return;
    qvtest::TempDir dir("qv-fence-eps");
    dir.write("epsfig.tex", kEps);
    auto latex = run_in(dir.path(), {"latex", "-interaction=nonstopmode", "epsfig.tex"});
    ASSERT_TRUE(latex.ok()) << latex.out;
    auto dvips = run_in(dir.path(), {"dvips", "-q", "-E", "epsfig.dvi", "-o", "epsfig.eps"});
    ASSERT_TRUE(dvips.ok()) << dvips.err;
    std::smatch m;
    const std::string eps = qvtest::read_file(dir / "epsfig.eps");
    ASSERT_TRUE(std::regex_search(eps, m, std::regex(R"(%%BoundingBox: (\d+) (\d+) (\d+) (\d+))")));
    const int llx = std::stoi(m[1]), lly = std::stoi(m[2]), urx = std::stoi(m[3]), ury = std::stoi(m[4]);
    // xdvipdfmx ignores PSfile specials: its reference is the same figure placed
    // by \includegraphics at the same point and size, taking no room.
    const int width = (urx - llx) * 3 / 2;
    char psfile[256];
    std::snprintf(psfile, sizeof psfile, "\\special{PSfile=epsfig.eps llx=%d lly=%d urx=%d ury=%d rwi=%d}", llx, lly,
                  urx, ury, width * 10);
    const std::string same = "\\rlap{\\smash{\\includegraphics[width=" + std::to_string(width) + "bp]{epsfig.eps}}}";
    for (auto [name, fig] : {std::pair{std::string("epsfigs"), std::string(psfile)}, {std::string("epsref"), same}})
        dir.write(name + ".tex", R"(\documentclass{article}
\usepackage[a6paper,margin=1cm]{geometry}
\usepackage{graphicx}
\pagestyle{empty}
\begin{document}
EPS: \includegraphics[width=5cm]{epsfig.eps}\par
\vspace{1cm}\noindent)" + fig + R"(\par
\vspace{1cm}After.
\end{document}
)");
    compare_first_page(dir, "epsfigs", "epsref", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Resolutions, FenceFigures, testing::Values(110, 300));

TEST(FenceDocuments, PdfPagesLikePdftoppmAndRescanSeesANewFile) {
    if (!require_programs({"pdflatex", "pdftoppm"})) return;
    qvtest::TempDir dir("qv-fence-root");
    make_pdf_figure(dir, "fig", kDocument);
    if (testing::Test::HasFatalFailure()) return;
    fs::copy_file(dir / "fig.pdf", dir / "three.pdf");
    // A one-page replacement.
    dir.write("one.tex", R"(\documentclass{article}\pagestyle{empty}\begin{document}One page.\end{document})");
    ASSERT_TRUE(run_in(dir.path(), {"pdflatex", "-interaction=nonstopmode", "one.tex"}).ok());

    const fs::path out = dir / "pages";
    auto session = drivertest::run_script(
        qvtest::program("quarvelle-headless"), {"--raster-dir", out.string(), "--raster-dpi", "110", "fig.pdf"},
        {{"", "(render-page 0)\n(render-page 1)\n(render-page 2)\n"},
         {"(page-raster 2 1 ",
          "(rescan)\n",
          [&] { fs::copy_file(dir / "one.pdf", dir / "fig.pdf", fs::copy_options::overwrite_existing); }},
         {"(changes-seen 2 ", "(render-page 2)\n"},
         {"(render-miss 2 2 ", ""}},
        dir.path(), 30);
    ASSERT_TRUE(session.saw_until) << session.out << session.err;
    // The page is missing from generation 2, which has the new file's one page.
    EXPECT_NE(session.out.find("(render-miss 2 2 1)"), std::string::npos) << session.out;
    for (int page = 0; page < 3; page++) {
        SCOPED_TRACE(page);
        const std::string ref = "ref" + std::to_string(page);
        auto pp = run_in(dir.path(), {"pdftoppm", "-cropbox", "-r", "110", "-f", std::to_string(page + 1), "-l",
                                      std::to_string(page + 1), "-png", "-singlefile", "three.pdf", ref});
        ASSERT_TRUE(pp.ok()) << pp.err;
        const qvtest::RgbImage ours = qvtest::read_png(out / ("p" + std::to_string(page) + "-g1.png"));
        ASSERT_FALSE(ours.empty()) << session.out;
        std::printf("[ pdf-root ] page %d at 110 dpi: %s\n", page,
                    qvtest::compare_images(ours, qvtest::read_png(dir / (ref + ".png"))).describe().c_str());
        EXPECT_EQ(qvtest::check_images(ours, qvtest::read_png(dir / (ref + ".png")), "root-" + std::to_string(page)),
                  "");
    }
}

TEST(FenceDocuments, WithoutTheLibraryAPdfDocumentHasNoEngine) {
    if (!require_programs({"pdflatex"})) return;
    qvtest::TempDir dir("qv-fence-nolib");
    make_pdf_figure(dir);
    if (testing::Test::HasFatalFailure()) return;
    struct Case {
        std::string library;  // what QUARVELLE_PDFIUM_LIB names
        std::string said;     // the fence's reason on standard error
    } cases[] = {
        {(dir / "nowhere.so").string(), "is set but not loadable"},
        // A library that loads but is not PDFium.
        {"/lib/x86_64-linux-gnu/libz.so.1", "[fence] missing symbol FPDF_InitLibrary — fence disabled"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.library);
        if (k.library[0] == '/' && k.library.find("libz") != std::string::npos && !fs::exists(k.library)) continue;
        auto r = run_in(dir.path(), {qvtest::program("quarvelle-headless").string(), "fig.pdf"},
                        {{"QUARVELLE_PDFIUM_LIB", k.library}});
        EXPECT_NE(r.err.find(k.said), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("[pdf-root] libpdfium not loadable — pdf-root preview unavailable in this build"),
                  std::string::npos)
            << r.err;
    }
}

// Two figures on one page; the second file is replaced and a rescan draws the
// page again: the untouched figure's tile is reused, the replaced one is rendered
// anew, and the figure epoch moves once.
TEST(FenceCaches, TouchedFigureIsDrawnAgainAndTheOtherTileIsReused) {
    if (!require_programs({"pdflatex", "xelatex"})) return;
    qvtest::TempDir dir("qv-fence-cache");
    make_pdf_figure(dir);
    if (testing::Test::HasFatalFailure()) return;
    fs::copy_file(dir / "fig.pdf", dir / "figB.pdf");
    dir.write("two.tex", R"(\documentclass{article}
\usepackage[a6paper,margin=1cm]{geometry}
\usepackage{graphicx}
\pagestyle{empty}
\begin{document}
\includegraphics[width=6cm]{fig.pdf}\par
\includegraphics[width=6cm,page=3]{figB.pdf}
\end{document}
)");
    ASSERT_TRUE(run_in(dir.path(), {"xelatex", "-no-pdf", "-interaction=nonstopmode", "two.tex"}).ok());
    qvtest::ScopedEnv stats("QUARVELLE_FENCE_STATS", "1");
    auto session = drivertest::run_script(
        qvtest::program("quarvelle-headless"),
        {"-texlive", "--raster-dir", (dir / "pages").string(), "two.xdv"},
        {{"(page-raster 0 1 ", "(rescan)\n",
          [&] {
              // Same length and page count, other bytes: a changed identity.
              std::string bytes = qvtest::read_file(dir / "fig.pdf");
              qvtest::write_file(dir / "figB.pdf", bytes + "\n% touched\n");
          }},
         {"(page-raster 0 2 ", ""}},
        dir.path(), 30);
    ASSERT_TRUE(session.saw_until) << session.out << session.err;
    const std::string& err = session.err;
    EXPECT_NE(err.find("[fence] renders=2 tilehits=1"), std::string::npos) << err;
    EXPECT_NE(err.find("[fence] renders=3 tilehits=1"), std::string::npos) << "the replaced figure again\n" << err;
    size_t changes = 0;
    for (size_t at = err.find("changed: dropped"); at != std::string::npos; at = err.find("changed: dropped", at + 1))
        changes++;
    EXPECT_EQ(changes, 1u) << err;
}

}  // namespace
