// TeX Live pages written by the driver as one-page PDFs (--raster-format pdf):
// every font kind a TeX Live document brings (OpenType and TrueType through
// fontspec, Computer Modern Type 1 through pdftex.map, a METAFONT font traced
// from its PK file), rules, colour, transparency and TikZ. Each file must pass
// qpdf --check, list its fonts embedded with the right type, and draw under
// pdftoppm like the driver's own PNG of the page and like pdftoppm of
// xdvipdfmx's page; text of Type 1 pages reads back as xdvipdfmx's does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "driver_session.h"
#include "qvtest/image_compare.h"
#include "qvtest/support.h"

namespace fs = std::filesystem;

namespace {

// One page per concern, so each file's font list and text can be told apart.
const char* kDocument = R"(\documentclass{article}
\usepackage[a5paper,margin=1.5cm]{geometry}
\usepackage{fontspec,xcolor,tikz}
\pagestyle{empty}
\begin{document}
Latin Modern OpenType through fontspec: \textbf{bold} and \emph{italic}, {\color{red} red text}.
\[ \int_0^1 x^2\,dx = \frac13 \]
{\fontspec{DejaVu Sans}TrueType DejaVu Sans through fontspec.}

{\fontencoding{OT1}\fontfamily{cmr}\selectfont Computer Modern from its Type 1 program.}

{\fontencoding{T1}\fontfamily{cmr}\fontsize{14}{16}\selectfont A METAFONT font, traced.}
\newpage
\noindent\rule{5cm}{2pt}\par
\noindent\textcolor[rgb]{0.8,0.1,0.6}{\rule{3cm}{1cm}}\ \fcolorbox{blue}{yellow}{\rule{0pt}{1cm}\rule{2cm}{0pt}}

\begin{tikzpicture}
\fill[blue,opacity=0.5] (0,0) rectangle (3,2);
\fill[red,opacity=0.4] (2,1) circle (1.2);
\draw[very thick,green!50!black,->] (0,0) .. controls (1,3) and (3,-1) .. (4,1.5);
\draw[dashed,line width=1pt] (0,-0.5) -- (4,-0.5);
\shade[left color=white,right color=black!20] (4.5,0) rectangle (5.5,2);
\end{tikzpicture}
\newpage
{\fontencoding{OT1}\fontfamily{cmr}\selectfont
Only Type 1 text on this page: Computer Modern, roman and
\textit{italic}, with ``quotes'', ligatures in office and fluff, and numbers 0123456789.\par}
\end{document}
)";

// pdffonts' line for each font the first page uses; the types the writer
// gives each route.
const char* kFontLines[] = {
    "LMRoman10-Regular +CID Type 0C \\(OT\\) +Identity-H +yes",
    "LMRoman10-Bold +CID Type 0C \\(OT\\) +Identity-H +yes",
    "LMRoman10-Italic +CID Type 0C \\(OT\\) +Identity-H +yes",
    "DejaVuSans +CID TrueType +Identity-H +yes",
    "CMR10 +Type 1C +Custom +yes",
    "ecrm1440 +Type 1C? +Custom +yes",
};

// A driver run: what it said, and the last file written for each page.
struct DriverRun {
    drivertest::SessionResult session;
    std::map<int, fs::path> files;
};

struct Typeset {
    qvtest::TempDir dir{"texlive-pdfpages"};
    qvtest::RunOptions in_dir;
    std::string problem;  // empty when the document, its PDF and its PK font were made

    Typeset() {
        in_dir.cwd = dir.path();
        qvtest::write_file(dir.path() / "doc.tex", kDocument);
        auto tex = qvtest::run({"xelatex", "-no-pdf", "-interaction=nonstopmode", "doc.tex"}, in_dir);
        if (!tex.ok()) problem = "xelatex failed:\n" + tex.out;
        auto pdf = qvtest::run({"xdvipdfmx", "-q", "doc.xdv"}, in_dir);
        if (problem.empty() && !pdf.ok()) problem = "xdvipdfmx failed:\n" + pdf.err;
        // The driver asks for the bitmap font in the background and draws the
        // page without it meanwhile; made here first, the run finds it at once.
        qvtest::RunOptions slow = in_dir;
        slow.timeout = std::chrono::seconds(120);
        auto pk = qvtest::run({"kpsewhich", "-mktex=pk", "ecrm1440.600pk"}, slow);
        if (problem.empty() && (!pk.ok() || pk.out.empty()))
            problem = "mktexpk could not make ecrm1440.600pk:\n" + pk.err;
    }

    // The driver on doc.xdv into folder `out`, every page in its window, until
    // the last page's `kind` of message (page-pdf or page-raster) has come.
    // Under load the bitmap font's lookup can outlast the wait while drawing:
    // the first page is then drawn without it (pk_pending), and redrawn after
    // pk-ready and a rescan, as an editor does.
    DriverRun driver(const std::string& out, std::vector<std::string> options, const std::string& kind = "page-pdf") {
        fs::create_directories(dir.path() / out);
        std::vector<std::string> argv = {"-texlive", "--raster-dir", out, "--raster-dpi", "110"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("doc.xdv");
        auto pending = [](const std::string& said) { return said.find("\"pk_pending\")") != std::string::npos; };
        DriverRun run;
        run.session = drivertest::run_script(qvtest::program("quarvelle-headless"), argv,
                                             {{"", "(raster-window 0 2)\n"},
                                              {"(" + kind + " 2 1 ", ""},
                                              {"(pk-ready ", "(rescan)\n", {}, pending},
                                              {"(" + kind + " 0 2 ", "", {}, pending}},
                                             dir.path(), 120);
        const auto& r = run.session;
        EXPECT_TRUE(r.saw_until && r.exit_code == 0)
            << r.out << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
        const std::regex written("\\((page-pdf|page-raster) ([0-9]+) [0-9]+ \"([^\"]*)\"");
        for (auto m = std::sregex_iterator(r.out.begin(), r.out.end(), written); m != std::sregex_iterator(); ++m)
            run.files[std::stoi((*m)[2])] = (*m)[3].str();
        return run;
    }

    qvtest::RgbImage pdftoppm(const fs::path& pdf, int page, const std::string& name) {
        auto r = qvtest::run({"pdftoppm", "-r", "110", "-f", std::to_string(page), "-l", std::to_string(page), "-png",
                              "-singlefile", pdf.string(), name},
                             in_dir);
        EXPECT_TRUE(r.ok()) << r.err;
        return qvtest::read_png(dir.path() / (name + ".png"));
    }
};

TEST(TexLivePdfPages, SoundEmbeddedAndDrawnLikeTheirPngsAndXdvipdfmx) {
    for (const char* p : {"xelatex", "xdvipdfmx", "kpsewhich", "mktexpk", "pdftoppm", "pdffonts", "qpdf"})
        QVTEST_REQUIRE_PROGRAM(p);
    Typeset doc;
    ASSERT_EQ(doc.problem, "");
    const DriverRun pdfs = doc.driver("pdf", {"--raster-format", "pdf"});
    const DriverRun pngs = doc.driver("png", {}, "page-raster");
    for (int page = 0; page < 3; page++) {
        SCOPED_TRACE("page " + std::to_string(page));
        const fs::path pdf = pdfs.files.count(page) ? pdfs.files.at(page) : fs::path();
        ASSERT_EQ(pdf.extension(), ".pdf") << pdfs.session.out;
        ASSERT_TRUE(fs::exists(pdf)) << pdfs.session.out;
        auto check = qvtest::run({"qpdf", "--check", pdf.string()});
        EXPECT_EQ(check.exit_code, 0) << check.out << check.err;

        const std::string n = std::to_string(page);
        const qvtest::RgbImage ours = doc.pdftoppm(pdf, 1, "ours" + n);
        const qvtest::RgbImage png = qvtest::read_png(pngs.files.count(page) ? pngs.files.at(page) : fs::path());
        const qvtest::RgbImage theirs = doc.pdftoppm(doc.dir.path() / "doc.pdf", page + 1, "xdvipdfmx" + n);
        std::printf("[ figures  ] page %d, pdftoppm of ours vs our PNG: %s\n", page,
                    qvtest::compare_images(ours, png).describe().c_str());
        std::printf("[ figures  ] page %d, pdftoppm of ours vs of xdvipdfmx: %s\n", page,
                    qvtest::compare_images(ours, theirs).describe().c_str());
        EXPECT_EQ(qvtest::check_images(ours, png, "texlive-pdf-vs-png-" + n), "");
        EXPECT_EQ(qvtest::check_images(ours, theirs, "texlive-pdf-vs-xdvipdfmx-" + n), "");
    }

    auto pdffonts = [&](int page) { return qvtest::run({"pdffonts", pdfs.files.at(page).string()}).out; };
    const std::string fonts = pdffonts(0);
    for (const char* line : kFontLines)
        EXPECT_TRUE(std::regex_search(fonts, std::regex(line))) << line << "\n" << fonts;
    // The drawing page has no font (pdffonts prints its two heading lines only);
    // every font of the text pages is embedded.
    const std::string none = pdffonts(1);
    EXPECT_EQ(std::count(none.begin(), none.end(), '\n'), 2) << none;
    for (int page : {0, 2})
        EXPECT_FALSE(std::regex_search(pdffonts(page), std::regex(" no +(no|yes) +(no|yes) +[0-9]+ +0\n")))
            << "a font not embedded on page " << page << "\n"
            << pdffonts(page);
}

// Type 1 fonts carry their glyph names in the encoding, so the text of a page
// set only in them reads back; xdvipdfmx's page is the reference. Its
// ToUnicode maps give ligatures as their presentation forms (U+FB00...), where
// pdftotext spells our glyph names ("ffi") out: the same text, told apart only
// by Unicode compatibility.
std::string spell_ligatures(std::string text) {
    const std::pair<const char*, const char*> forms[] = {{"\xEF\xAC\x80", "ff"},
                                                         {"\xEF\xAC\x81", "fi"},
                                                         {"\xEF\xAC\x82", "fl"},
                                                         {"\xEF\xAC\x83", "ffi"},
                                                         {"\xEF\xAC\x84", "ffl"}};
    for (auto [form, letters] : forms)
        for (size_t at; (at = text.find(form)) != std::string::npos;) text.replace(at, 3, letters);
    return text;
}

TEST(TexLivePdfPages, TextOfAType1PageReadsBackAsXdvipdfmxs) {
    for (const char* p : {"xelatex", "xdvipdfmx", "kpsewhich", "mktexpk", "pdftotext"}) QVTEST_REQUIRE_PROGRAM(p);
    Typeset doc;
    ASSERT_EQ(doc.problem, "");
    const DriverRun pdfs = doc.driver("pdf", {"--raster-format", "pdf"});
    ASSERT_TRUE(pdfs.files.count(2)) << pdfs.session.out;
    auto ours = qvtest::run({"pdftotext", pdfs.files.at(2).string(), "-"});
    auto theirs = qvtest::run({"pdftotext", "-f", "3", "-l", "3", (doc.dir.path() / "doc.pdf").string(), "-"});
    ASSERT_TRUE(ours.ok()) << ours.err;
    ASSERT_TRUE(theirs.ok()) << theirs.err;
    EXPECT_NE(ours.out.find("Only Type 1 text"), std::string::npos) << ours.out;
    EXPECT_NE(ours.out.find("office and fluff"), std::string::npos) << ours.out;
    EXPECT_EQ(ours.out, spell_ligatures(theirs.out));
}

// A second process writing the same document writes the same bytes; a page
// over --pdfpage-max-bytes becomes a PNG that names the reason.
TEST(TexLivePdfPages, RewrittenIdenticallyAndTooBigFallsBackToPng) {
    for (const char* p : {"xelatex", "xdvipdfmx", "kpsewhich", "mktexpk"}) QVTEST_REQUIRE_PROGRAM(p);
    Typeset doc;
    ASSERT_EQ(doc.problem, "");
    const DriverRun a = doc.driver("a", {"--raster-format", "pdf"});
    const DriverRun b = doc.driver("b", {"--raster-format", "pdf"});
    for (int page = 0; page < 3; page++) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(a.files.count(page) && b.files.count(page)) << a.session.out << b.session.out;
        const std::string bytes = qvtest::read_file(a.files.at(page));
        EXPECT_FALSE(bytes.empty());
        EXPECT_EQ(bytes, qvtest::read_file(b.files.at(page)));
    }

    const DriverRun small =
        doc.driver("small", {"--raster-format", "pdf", "--pdfpage-max-bytes", "500"}, "page-raster");
    const std::string& out = small.session.out;
    EXPECT_EQ(out.find("(page-pdf "), std::string::npos) << out;
    for (int page = 0; page < 3; page++) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(small.files.count(page)) << out;
        EXPECT_FALSE(qvtest::read_png(small.files.at(page)).empty());
        const std::string p = std::to_string(page);
        EXPECT_TRUE(std::regex_search(
            out, std::regex("\\(page-raster " + p + " 1 \"[^\"]*/p" + p + "-g1\\.png\" [^)]* \"too_big\"\\)")))
            << out;
        EXPECT_NE(small.session.err.find("[raster] page " + p + ": one-page PDF not written (too_big"),
                  std::string::npos);
    }
}

}  // namespace
