// TikZ pictures as a previewer shows them: fills and strokes with opacity,
// dashes, arrows, clips, transformed scopes, an even-odd fill, rotated text and
// a tiling pattern, which the driver approximates by a flat colour (pgf writes
// the opacities as ExtGStates it names by gs, the pattern as a pdf:stream
// named by scn). Our PNG of each page and pdftoppm of our one-page PDF are
// compared with pdftoppm of xdvipdfmx's page, as a whole and at a probe inside
// each feature.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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

constexpr int kDpi = 110;

// The pattern is drawn in a pale colour, so that its flat stand-in stays within
// the comparison's per-pixel limits of both the lines and the gaps. Thin strokes
// run slanted: pdftoppm moves horizontal and vertical ones to whole pixel rows,
// which the page device does not.
const char* kDocument = R"(\documentclass{article}
\usepackage[paperwidth=14cm,paperheight=6cm,margin=0cm]{geometry}
\usepackage{tikz}
\usetikzlibrary{patterns,arrows.meta}
\pagestyle{empty}
\begin{document}
\noindent\begin{tikzpicture}[x=1cm,y=1cm]
\useasboundingbox (0,0) rectangle (14,6);
\fill[red,opacity=0.5] (0.5,4) rectangle (2.5,5.5);
\fill[blue,fill opacity=0.4] (1.5,3) rectangle (3.5,4.5);
\draw[green!50!black,line width=4pt,draw opacity=0.5] (0.5,0.5) -- (3.5,2.5);
\draw[line width=3pt,dash pattern=on 6pt off 4pt] (4,5.7) -- (8,5.3);
\draw[-{Stealth[length=8pt]},line width=2pt,blue!70!black] (4,4.3) -- (8,4.7);
\draw[line width=1.5pt,dash pattern=on 10pt off 3pt on 2pt off 3pt] (6,3.4) ellipse (2 and 0.6);
\begin{scope}
\clip (5,1.5) circle (1);
\fill[orange] (3.8,0.3) rectangle (6.2,2.7);
\end{scope}
\begin{scope}[shift={(9,1.5)},rotate=30,scale=1.5]
\fill[purple] (0,0) rectangle (1,0.5);
\end{scope}
\fill[even odd rule,teal] (11,3.5) circle (1) (11,3.5) circle (0.5);
\node[rotate=20,font=\Large] at (12,1) {Turned};
\fill[pattern=north east lines,pattern color=yellow!25] (12.5,4.5) rectangle (13.8,5.8);
\end{tikzpicture}
\newpage
\noindent\begin{tikzpicture}[x=1cm,y=1cm]
\useasboundingbox (0,0) rectangle (14,6);
\draw[line width=3pt,fill=yellow,draw=red] (3,3) circle (2);
\draw[line width=2pt,{Latex[length=6pt]}-{Latex[length=6pt]}] (6,1) .. controls (7,5) and (9,0) .. (11,4);
\fill[green!60!black,opacity=0.6] (9,0.5) rectangle (13,2);
\node[draw,line width=1pt,font=\large] at (11,5) {boxed text};
\end{tikzpicture}
\end{document}
)";

// Page 2 (the third) names the opacity that page 0 uses first, with text in
// fonts page 0 defines. Drawn first and alone, it must still look as xdvipdfmx
// draws it.
const char* kReuseDocument = R"(\documentclass{article}
\usepackage[paperwidth=14cm,paperheight=6cm,margin=0cm]{geometry}
\usepackage{tikz}
\pagestyle{empty}
\begin{document}
\noindent\begin{tikzpicture}[x=1cm,y=1cm]
\useasboundingbox (0,0) rectangle (14,6);
\fill[red,fill opacity=0.5] (0.5,3.5) rectangle (2.5,5.5);
\node[font=\Large\bfseries] at (7,3) {First page};
\end{tikzpicture}
\newpage
\noindent Nothing drawn here.
\newpage
\noindent\begin{tikzpicture}[x=1cm,y=1cm]
\useasboundingbox (0,0) rectangle (14,6);
\fill[blue,fill opacity=0.5] (0.5,0.5) rectangle (2.5,2.5);
\fill[red,fill opacity=0.5] (1.5,1.5) rectangle (3.5,3.5);
\node[font=\Large\bfseries] at (8,3) {Third page};
\end{tikzpicture}
\end{document}
)";

// Points inside each feature (cm from the page's lower left corner), where a
// lost alpha, a missing clip or a misplaced transform shows at once.
struct Probe {
    int page;
    const char* what;
    double x, y;
};
const Probe kProbes[] = {
    {0, "opacity", 1.0, 5.2},
    {0, "fill opacity over opacity", 2.0, 4.2},
    {0, "fill opacity alone", 3.2, 3.3},
    {0, "draw opacity", 2.0, 1.5},
    {0, "arrow shaft", 6.0, 4.5},
    {0, "inside the clip", 5.0, 1.5},
    {0, "clipped away", 4.0, 0.5},
    {0, "rotated and scaled fill", 9.46, 2.2},
    {0, "even-odd ring", 11.75, 3.5},
    {0, "even-odd hole", 11.0, 3.5},
    {1, "circle fill", 3.0, 3.0},
    {1, "circle stroke", 5.0, 3.0},
    {1, "opacity on page 1", 10.0, 1.0},
};
const Probe kReuseProbes[] = {
    {2, "fill opacity alone", 1.0, 1.0},
    {2, "fill opacity over fill opacity", 2.0, 2.0},
    {2, "the second fill alone", 3.0, 3.0},
};

constexpr int kProbeTolerance = 24;  // per channel, in 1/255

struct Typeset {
    qvtest::TempDir dir{"tikz-pictures"};
    qvtest::RunOptions in_dir;
    std::string problem;

    explicit Typeset(const char* document = kDocument) {
        in_dir.cwd = dir.path();
        qvtest::write_file(dir.path() / "doc.tex", document);
        auto tex = qvtest::run({"xelatex", "-no-pdf", "-interaction=nonstopmode", "doc.tex"}, in_dir);
        if (!tex.ok()) problem = "xelatex failed:\n" + tex.out;
        auto pdf = qvtest::run({"xdvipdfmx", "-q", "doc.xdv"}, in_dir);
        if (problem.empty() && !pdf.ok()) problem = "xdvipdfmx failed:\n" + pdf.err;
    }

    // The driver on doc.xdv, pages first..last in its window, until page last's
    // file is announced; the files written, by page.
    std::map<int, fs::path> driver(const std::string& out, std::vector<std::string> options, const std::string& kind,
                                   std::string* err, int first = 0, int last = 1) {
        fs::create_directories(dir.path() / out);
        std::vector<std::string> argv = {"-texlive", "--raster-dir", out, "--raster-dpi", std::to_string(kDpi)};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("doc.xdv");
        const auto r = drivertest::run_script(
            qvtest::program("quarvelle-headless"), argv,
            {{"", "(raster-window " + std::to_string(first) + " " + std::to_string(last) + ")\n"},
             {"(" + kind + " " + std::to_string(last) + " 1 ", ""}},
            dir.path(), 120);
        EXPECT_TRUE(r.saw_until && r.exit_code == 0) << r.out << r.err;
        *err = r.err;
        std::map<int, fs::path> files;
        const std::regex written("\\((page-pdf|page-raster) ([0-9]+) [0-9]+ \"([^\"]*)\"");
        for (auto m = std::sregex_iterator(r.out.begin(), r.out.end(), written); m != std::sregex_iterator(); ++m)
            files[std::stoi((*m)[2])] = (*m)[3].str();
        return files;
    }

    qvtest::RgbImage pdftoppm(const fs::path& pdf, int page, const std::string& name) {
        auto r = qvtest::run({"pdftoppm", "-r", std::to_string(kDpi), "-f", std::to_string(page), "-l",
                              std::to_string(page), "-png", "-singlefile", pdf.string(), name},
                             in_dir);
        EXPECT_TRUE(r.ok()) << r.err;
        return qvtest::read_png(dir.path() / (name + ".png"));
    }
};

// The probes of one page of ours against the reference: "" when all are close.
template <size_t N>
std::string probe_differences(const qvtest::RgbImage& ours, const qvtest::RgbImage& reference, int page,
                              const Probe (&probes)[N]) {
    std::string out;
    if (ours.empty() || ours.width != reference.width || ours.height != reference.height) return "sizes differ\n";
    for (const Probe& p : probes) {
        if (p.page != page) continue;
        const int x = int(p.x / 2.54 * kDpi), y = reference.height - 1 - int(p.y / 2.54 * kDpi);
        const uint8_t *a = ours.at(x, y), *b = reference.at(x, y);
        for (int c = 0; c < 3; c++) {
            if (std::abs(int(a[c]) - int(b[c])) <= kProbeTolerance) continue;
            char line[160];
            std::snprintf(line, sizeof line, "%s: ours %d %d %d, xdvipdfmx %d %d %d\n", p.what, a[0], a[1], a[2], b[0],
                          b[1], b[2]);
            out += line;
            break;
        }
    }
    return out;
}

// Page `page` of ours, as a PNG and as a one-page PDF, against xdvipdfmx's: the
// PDF passes qpdf --check, and both pictures and the probes are close.
template <size_t N>
void compare_page(Typeset& doc, const std::map<int, fs::path>& pngs, const std::map<int, fs::path>& pdfs, int page,
                  const Probe (&probes)[N], const std::string& label, const qvtest::ImageThresholds& png_limits = {}) {
    SCOPED_TRACE(label + " page " + std::to_string(page));
    const std::string n = label + "-" + std::to_string(page);
    const qvtest::RgbImage theirs = doc.pdftoppm(doc.dir.path() / "doc.pdf", page + 1, "xdvipdfmx-" + n);
    ASSERT_TRUE(pngs.count(page)) << "no PNG";
    const qvtest::RgbImage png = qvtest::read_png(pngs.at(page));
    std::printf("[ figures  ] %s page %d, our PNG vs xdvipdfmx: %s\n", label.c_str(), page,
                qvtest::compare_images(png, theirs).describe().c_str());
    EXPECT_EQ(qvtest::check_images(png, theirs, n + "-png-vs-xdvipdfmx", png_limits), "");
    EXPECT_EQ(probe_differences(png, theirs, page, probes), "");

    ASSERT_TRUE(pdfs.count(page)) << "no one-page PDF";
    const fs::path pdf = pdfs.at(page);
    ASSERT_EQ(pdf.extension(), ".pdf") << pdf;
    auto check = qvtest::run({"qpdf", "--check", pdf.string()});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    const qvtest::RgbImage ours = doc.pdftoppm(pdf, 1, "ours-" + n);
    std::printf("[ figures  ] %s page %d, pdftoppm of our PDF vs xdvipdfmx: %s\n", label.c_str(), page,
                qvtest::compare_images(ours, theirs).describe().c_str());
    EXPECT_EQ(qvtest::check_images(ours, theirs, n + "-pdf-vs-xdvipdfmx"), "");
    EXPECT_EQ(qvtest::check_images(ours, png, n + "-pdf-vs-png"), "");
    EXPECT_EQ(probe_differences(ours, theirs, page, probes), "");
}

TEST(TikzPictures, PngAndOnePagePdfDrawnLikeXdvipdfmx) {
    for (const char* p : {"xelatex", "xdvipdfmx", "pdftoppm", "qpdf"}) QVTEST_REQUIRE_PROGRAM(p);
    Typeset doc;
    ASSERT_EQ(doc.problem, "");
    std::string png_err, pdf_err;
    const auto pngs = doc.driver("png", {}, "page-raster", &png_err);
    const auto pdfs = doc.driver("pdf", {"--raster-format", "pdf"}, "page-pdf", &pdf_err);
    for (const std::string& err : {png_err, pdf_err}) {
        EXPECT_EQ(err.find("unhandled"), std::string::npos) << err;
        // The tiling pattern is registered and drawn as its flat stand-in.
        EXPECT_TRUE(std::regex_search(err, std::regex("\\[pattern\\] registered: @[^ ]+ \\(PaintType 2,"))) << err;
        EXPECT_TRUE(std::regex_search(err, std::regex("\\[pattern\\] approximated: /[^ ]+ \\(uncolored\\) coverage")))
            << err;
    }
    for (int page = 0; page < 2; page++) compare_page(doc, pngs, pdfs, page, kProbes, "tikz");
}

// The third page drawn first and alone, as a PNG and as a one-page PDF: the fonts
// that the first page defines are made for it, and the opacity it names is read
// from the name, without that page being drawn.
TEST(TikzPictures, APageDrawnFirstAndAloneLooksAsXdvipdfmxDrawsIt) {
    for (const char* p : {"xelatex", "xdvipdfmx", "pdftoppm", "qpdf"}) QVTEST_REQUIRE_PROGRAM(p);
    Typeset doc(kReuseDocument);
    ASSERT_EQ(doc.problem, "");
    std::string png_err, pdf_err;
    const auto pngs = doc.driver("png", {}, "page-raster", &png_err, 2, 2);
    const auto pdfs = doc.driver("pdf", {"--raster-format", "pdf"}, "page-pdf", &pdf_err, 2, 2);
    for (const std::string& err : {png_err, pdf_err}) EXPECT_EQ(err.find("unhandled"), std::string::npos) << err;
    // Nothing but the third page was drawn.
    EXPECT_EQ(pngs.size(), 1u);
    EXPECT_EQ(pdfs.size(), 1u);
    compare_page(doc, pngs, pdfs, 2, kReuseProbes, "tikz-reuse");
}

}  // namespace
