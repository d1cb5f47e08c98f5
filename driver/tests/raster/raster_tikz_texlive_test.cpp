// TikZ transparency and shadings as a previewer shows them: opacity, fill
// opacity, a transparency group with text in it, and axis, radial and ball
// shadings (pgf writes the groups and shadings as forms, pdf:bxobj ... pdf:exobj,
// placed by pdf:uxobj, and the shadings as shading resources painted by sh).
// Our PNG of each page and pdftoppm of our one-page PDF are compared with
// pdftoppm of xdvipdfmx's page, as a whole and at a probe inside each feature.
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

// Page 1 uses the horizontal shading again: pgf places the form it defined on
// page 0 without defining it anew.
const char* kDocument = R"(\documentclass{article}
\usepackage[paperwidth=14cm,paperheight=6cm,margin=0cm]{geometry}
\usepackage{tikz}
\pagestyle{empty}
\begin{document}
\noindent\begin{tikzpicture}[x=1cm,y=1cm]
\useasboundingbox (0,0) rectangle (14,6);
\fill[red,opacity=0.5] (0.5,3.5) rectangle (2.5,5.5);
\fill[blue,fill opacity=0.3] (1.5,3) rectangle (3.5,5);
\begin{scope}[transparency group,opacity=0.5]
\fill[green!60!black] (4,3) rectangle (6,5);
\fill[blue] (6,4) circle (1);
\node[font=\Large] at (5,5.5) {Group};
\end{scope}
\shade[left color=red,right color=blue] (0.5,0.5) rectangle (3.5,2.5);
\shade[top color=yellow,bottom color=black,shading angle=30] (4,0.5) rectangle (7,2.5);
\shade[inner color=yellow,outer color=black] (9,1.5) circle (1);
\shade[ball color=blue] (11.5,1.5) circle (1);
\shade[left color=white,right color=green!70!black,opacity=0.6] (8,3.5) rectangle (13,5);
\end{tikzpicture}
\newpage
\noindent\begin{tikzpicture}[x=1cm,y=1cm]
\useasboundingbox (0,0) rectangle (14,6);
\shade[left color=red,right color=blue] (5,2) rectangle (9,4);
\end{tikzpicture}
\end{document}
)";

// Page 2 (the third) reuses what page 0 defines: the axis, radial and ball
// shading forms, and the opacity ExtGStates that its fills and its transparency
// group name. Drawn first and alone, it must still look as xdvipdfmx draws it.
const char* kReuseDocument = R"(\documentclass{article}
\usepackage[paperwidth=14cm,paperheight=6cm,margin=0cm]{geometry}
\usepackage{tikz}
\pagestyle{empty}
\begin{document}
\noindent\begin{tikzpicture}[x=1cm,y=1cm]
\useasboundingbox (0,0) rectangle (14,6);
\begin{scope}[transparency group,opacity=0.5]
\fill[green!60!black] (4,3) rectangle (6,5);
\fill[blue] (6,4) circle (1);
\end{scope}
\fill[red,fill opacity=0.5] (0.5,3.5) rectangle (2.5,5.5);
\shade[left color=red,right color=blue] (0.5,0.5) rectangle (3.5,2.5);
\shade[inner color=yellow,outer color=black] (9,1.5) circle (1);
\shade[ball color=blue] (11.5,1.5) circle (1);
\end{tikzpicture}
\newpage
\noindent Nothing drawn here.
\newpage
\noindent\begin{tikzpicture}[x=1cm,y=1cm]
\useasboundingbox (0,0) rectangle (14,6);
\shade[left color=red,right color=blue] (5,2) rectangle (9,4);
\shade[inner color=yellow,outer color=black] (11,4) circle (1);
\shade[ball color=blue] (12.5,1.5) circle (1);
\fill[blue,fill opacity=0.5] (0.5,0.5) rectangle (2.5,2.5);
\begin{scope}[transparency group,opacity=0.5]
\fill[green!60!black] (1,3) rectangle (3,5);
\fill[blue] (3,4) circle (1);
\end{scope}
\end{tikzpicture}
\end{document}
)";

// Fadings: pgf writes each as a luminosity soft mask, an ExtGState whose /SMask
// names a form (a shading, or a picture with text) set by gs before the faded
// path. Page 2 (the third) uses fadings whose masks page 0 defines.
const char* kFadingDocument = R"(\documentclass{article}
\usepackage[paperwidth=14cm,paperheight=6cm,margin=0cm]{geometry}
\usepackage{tikz}
\usetikzlibrary{fadings}
\pagestyle{empty}
\tikzfading[name=fade right,left color=transparent!0,right color=transparent!100]
\begin{tikzfadingfrompicture}[name=word]
\node[text=transparent!0,font=\bfseries\Huge] {TikZ};
\end{tikzfadingfrompicture}
\begin{document}
\noindent\begin{tikzpicture}[x=1cm,y=1cm]
\useasboundingbox (0,0) rectangle (14,6);
\fill[red] (0.5,0.5) rectangle (4.5,2.5);
\fill[blue,path fading=east] (1,1) rectangle (5,5);
\fill[green!60!black,path fading=fuzzy ring 15 percent] (7,3) circle (1.8);
\fill[black!20] (9.5,0.5) rectangle (13.5,2.5);
\shade[left color=red,right color=blue,path fading=word] (9.5,0.5) rectangle (13.5,2.5);
\begin{scope}[transparency group,scope fading=south]
\fill[orange] (9.5,3) rectangle (11.5,5.5);
\fill[violet] (10.5,3.5) rectangle (13.5,5);
\end{scope}
\end{tikzpicture}
\newpage
\noindent Nothing drawn here.
\newpage
\noindent\begin{tikzpicture}[x=1cm,y=1cm]
\useasboundingbox (0,0) rectangle (14,6);
\fill[blue,path fading=fade right] (1,1) rectangle (6,5);
\fill[black!20] (8,2) rectangle (12,4);
\shade[left color=red,right color=blue,path fading=word,fit fading=false] (8,2) rectangle (12,4);
\end{tikzpicture}
\end{document}
)";

// Colour spaces named in resources by hand-written specials: an indexed space
// over DeviceRGB, an ICC-based one whose profile TeX Live ships (sRGB.icc, by
// pdf:fstream), and an indexed space over that one, for fills and a stroke.
// (Slanted edges: pdftoppm snaps the edges of re rectangles to whole pixels.)
const char* kColourSpaceDocument = R"(\documentclass{article}
\usepackage[paperwidth=14cm,paperheight=6cm,margin=0cm]{geometry}
\pagestyle{empty}
\begin{document}
\special{pdf:fstream @srgb (sRGB.icc) << /N 3 >>}%
\special{pdf:put @resources << /ColorSpace << /Ix [/Indexed /DeviceRGB 2 <ff0000 00a000 0000ff>]
 /Srgb [/ICCBased @srgb] /Ii [/Indexed [/ICCBased @srgb] 1 <ffcc00 6600cc>] >> >>}%
\noindent\special{pdf:content /Ix cs 1 sc 20 -100 m 120 -100 l 70 -20 l h f
 /Srgb cs 0.8 0.2 0.6 sc 140 -100 m 240 -100 l 190 -20 l h f /Ii cs 1 sc 260 -100 m 360 -100 l 310 -20 l h f
 /Ix CS 2 SC 4 w 20 -150 m 360 -120 l S}%
\end{document}
)";

// Function-based shadings (type 1): pgf gives each function as a PostScript
// calculator program in a pdf:stream and the shading's /Function names it.
const char* kFunctionShadingDocument = R"(\documentclass{article}
\usepackage[paperwidth=14cm,paperheight=6cm,margin=0cm]{geometry}
\usepackage{tikz}
\usetikzlibrary{shadings}
\pgfdeclarefunctionalshading{bands}{\pgfpoint{-1cm}{-1cm}}{\pgfpoint{1cm}{1cm}}{}{
  2 copy mul 0.5 mul sin 1 add 2 div 3 1 roll pop pop 0.5 exch 0.8}
\pagestyle{empty}
\begin{document}
\noindent\begin{tikzpicture}[x=1cm,y=1cm]
\useasboundingbox (0,0) rectangle (14,6);
\shade[shading=color wheel] (3,3) circle (2);
\shade[shading=color wheel white center] (8,3) circle (2);
\shade[shading=bands] (10.5,1) rectangle (13.5,5);
\end{tikzpicture}
\end{document}
)";

// Mesh shadings: pgfplots draws an interpolated surface as a lattice mesh
// (type 5) and interpolated triangle patches as a free-form mesh (type 4), each a
// stream object (pdf:object ... stream) painted through a shading pattern.
const char* kMeshDocument = R"(\documentclass{article}
\usepackage[paperwidth=14cm,paperheight=6cm,margin=0cm]{geometry}
\usepackage{pgfplots}
\pgfplotsset{compat=1.18}
\pagestyle{empty}
\begin{document}
\noindent\begin{tikzpicture}
\begin{axis}[at={(0.5cm,0.6cm)},width=6.5cm,height=5.5cm,hide axis]
\addplot3[surf,shader=interp,samples=8,domain=0:1] {sin(180*x)*y};
\end{axis}
\begin{axis}[at={(7.5cm,0.6cm)},width=6.5cm,height=5.5cm,hide axis]
\addplot[patch,shader=interp,point meta=explicit] coordinates {
  (0,0) [0] (1,0) [1] (0,1) [2]
  (1,0) [1] (1,1) [3] (0,1) [2]};
\end{axis}
\end{tikzpicture}
\end{document}
)";

// Patch meshes: pgfplots' Coons patches (type 6) and bicubic ones as a
// tensor-product patch (type 7).
const char* kPatchDocument = R"(\documentclass{article}
\usepackage[paperwidth=14cm,paperheight=6cm,margin=0cm]{geometry}
\usepackage{pgfplots}
\usepgfplotslibrary{patchplots}
\pgfplotsset{compat=1.18}
\pagestyle{empty}
\begin{document}
\noindent\begin{tikzpicture}
\begin{axis}[at={(0.5cm,0.6cm)},width=6.5cm,height=5.5cm,hide axis]
\addplot[patch,shader=interp,patch type=coons,point meta=explicit] coordinates {
  (0,0) [0] (0.3,0.5) [1] (0.6,0.5) [2] (1,0) [3]
  (1.2,0.5) [4] (1.2,0.8) [5] (1,1) [6]
  (0.6,1.3) [7] (0.3,1.3) [8] (0,1) [9]
  (-0.2,0.8) [10] (-0.2,0.2) [11]};
\end{axis}
\begin{axis}[at={(7.5cm,0.6cm)},width=6.5cm,height=5.5cm,hide axis]
\addplot[patch,shader=interp,patch type=bicubic,point meta=explicit] coordinates {
  (0,0) [0] (1,0) [1] (2,0) [2] (3,0) [3]
  (0,1) [1] (1,1.5) [2] (2,1.5) [3] (3,1) [4]
  (0,2) [2] (1,2) [3] (2,2) [4] (3,2) [5]
  (0,3) [3] (1,3) [4] (2,3) [5] (3,3) [6]};
\end{axis}
\end{tikzpicture}
\end{document}
)";

// Points inside each feature (cm from the page's lower left corner), where a
// dropped shading, a lost alpha or a misplaced group shows at once.
struct Probe {
    int page;
    const char* what;
    double x, y;
};
const Probe kProbes[] = {
    {0, "opacity", 0.9, 5.2},
    {0, "fill opacity over opacity", 2.0, 4.0},
    {0, "fill opacity alone", 3.2, 3.3},
    {0, "group, green alone", 4.5, 3.5},
    {0, "group, overlap of green and blue", 5.7, 4.0},
    {0, "group, blue alone", 6.8, 4.0},
    {0, "axis shading, left", 0.8, 1.5},
    {0, "axis shading, middle", 2.0, 1.5},
    {0, "axis shading, right", 3.2, 1.5},
    {0, "rotated axis shading", 5.5, 1.0},
    {0, "radial shading, centre", 9.0, 1.5},
    {0, "radial shading, rim", 9.7, 1.5},
    {0, "ball shading, highlight", 11.1, 1.9},
    {0, "ball shading, shadow", 12.1, 1.0},
    {0, "shading with opacity", 12.5, 4.2},
    {1, "a form placed on a later page", 7.0, 3.0},
};
const Probe kReuseProbes[] = {
    {2, "axis shading from page 0, left", 5.3, 3.0},
    {2, "axis shading from page 0, right", 8.7, 3.0},
    {2, "radial shading from page 0, centre", 11.0, 4.0},
    {2, "radial shading from page 0, rim", 11.7, 4.0},
    {2, "ball shading from page 0, highlight", 12.1, 1.9},
    {2, "ball shading from page 0, shadow", 13.1, 1.0},
    {2, "fill opacity named on page 0", 1.5, 1.5},
    {2, "group, green alone", 1.5, 3.5},
    {2, "group, overlap", 2.7, 4.0},
    {2, "group, blue alone", 3.8, 4.0},
};

constexpr int kProbeTolerance = 24;  // per channel, in 1/255

struct Typeset {
    qvtest::TempDir dir{"tikz-transparency"};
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

// The first page of a one-page document drawn by the driver in both outputs, compared
// with xdvipdfmx's; neither run may report one of `unwanted` on its error stream.
template <size_t N>
void first_page_like_xdvipdfmx(const char* document, const Probe (&probes)[N], const std::string& label,
                               std::initializer_list<const char*> unwanted) {
    for (const char* p : {"xelatex", "xdvipdfmx", "pdftoppm", "qpdf"}) QVTEST_REQUIRE_PROGRAM(p);
    Typeset doc(document);
    ASSERT_EQ(doc.problem, "");
    std::string png_err, pdf_err;
    const auto pngs = doc.driver("png", {}, "page-raster", &png_err, 0, 0);
    const auto pdfs = doc.driver("pdf", {"--raster-format", "pdf"}, "page-pdf", &pdf_err, 0, 0);
    for (const std::string& err : {png_err, pdf_err})
        for (const char* marker : unwanted) EXPECT_EQ(err.find(marker), std::string::npos) << err;
    compare_page(doc, pngs, pdfs, 0, probes, label);
}

TEST(TikzTransparencyAndShadings, PngAndOnePagePdfDrawnLikeXdvipdfmx) {
    for (const char* p : {"xelatex", "xdvipdfmx", "pdftoppm", "qpdf"}) QVTEST_REQUIRE_PROGRAM(p);
    Typeset doc;
    ASSERT_EQ(doc.problem, "");
    std::string png_err, pdf_err;
    const auto pngs = doc.driver("png", {}, "page-raster", &png_err);
    const auto pdfs = doc.driver("pdf", {"--raster-format", "pdf"}, "page-pdf", &pdf_err);
    for (const std::string& err : {png_err, pdf_err}) {
        EXPECT_EQ(err.find("pdf unhandled op PDF_sh"), std::string::npos) << err;
        EXPECT_EQ(err.find("[xobj]"), std::string::npos) << err;
        EXPECT_EQ(err.find("[shading]"), std::string::npos) << err;
    }
    for (int page = 0; page < 2; page++) compare_page(doc, pngs, pdfs, page, kProbes, "tikz");
}

// The third page drawn first and alone, as a PNG and as a one-page PDF: the
// forms and ExtGStates it takes from the first page are made for it without
// that page being drawn.
TEST(TikzTransparencyAndShadings, APageDrawnFirstShowsWhatAnEarlierPageDefines) {
    for (const char* p : {"xelatex", "xdvipdfmx", "pdftoppm", "qpdf"}) QVTEST_REQUIRE_PROGRAM(p);
    Typeset doc(kReuseDocument);
    ASSERT_EQ(doc.problem, "");
    std::string png_err, pdf_err;
    const auto pngs = doc.driver("png", {}, "page-raster", &png_err, 2, 2);
    const auto pdfs = doc.driver("pdf", {"--raster-format", "pdf"}, "page-pdf", &pdf_err, 2, 2);
    for (const std::string& err : {png_err, pdf_err}) {
        EXPECT_EQ(err.find("[xobj]"), std::string::npos) << err;
        EXPECT_EQ(err.find("[shading]"), std::string::npos) << err;
        EXPECT_EQ(err.find("definitions of page"), std::string::npos) << err;
    }
    // Nothing but the third page was drawn.
    EXPECT_EQ(pngs.size(), 1u);
    EXPECT_EQ(pdfs.size(), 1u);
    compare_page(doc, pngs, pdfs, 2, kReuseProbes, "tikz-reuse");
}

const Probe kFadingProbes[] = {
    {0, "east fading, faded end over red", 1.3, 1.5},
    {0, "east fading, opaque end over red", 4.3, 1.5},
    {0, "east fading, middle", 3.0, 4.0},
    {0, "fuzzy ring, centre", 7.0, 3.0},
    {0, "fuzzy ring, edge", 8.5, 3.0},
    {0, "outside the fuzzy ring", 7.0, 5.4},
    {0, "scope fading, top", 10.0, 5.3},
    {0, "scope fading, overlap", 11.0, 4.2},
    {0, "scope fading, bottom", 12.5, 3.7},
    {2, "named fading from page 0, opaque end", 1.3, 3.0},
    {2, "named fading from page 0, faded end", 5.7, 3.0},
};

// Every page of the fading document, then its third page drawn first and alone:
// the masks it names come from forms and ExtGStates of the first page.
TEST(TikzFadings, SoftMasksDrawnLikeXdvipdfmxAlsoOnAPageDrawnAlone) {
    for (const char* p : {"xelatex", "xdvipdfmx", "pdftoppm", "qpdf"}) QVTEST_REQUIRE_PROGRAM(p);
    Typeset doc(kFadingDocument);
    ASSERT_EQ(doc.problem, "");
    std::string png_err, pdf_err, alone_png_err, alone_pdf_err;
    const auto pngs = doc.driver("png", {}, "page-raster", &png_err, 0, 2);
    const auto pdfs = doc.driver("pdf", {"--raster-format", "pdf"}, "page-pdf", &pdf_err, 0, 2);
    const auto alone_pngs = doc.driver("png-alone", {}, "page-raster", &alone_png_err, 2, 2);
    const auto alone_pdfs = doc.driver("pdf-alone", {"--raster-format", "pdf"}, "page-pdf", &alone_pdf_err, 2, 2);
    for (const std::string& err : {png_err, pdf_err, alone_png_err, alone_pdf_err}) {
        EXPECT_EQ(err.find("[xobj]"), std::string::npos) << err;
        EXPECT_EQ(err.find("[smask]"), std::string::npos) << err;
        EXPECT_EQ(err.find("[shading]"), std::string::npos) << err;
    }
    // pdftoppm draws the edges of soft-masked paths without antialiasing (a
    // partly covered edge pixel stays white; Ghostscript shades it as we do), so
    // every such edge counts as far pixels in our PNG: about 0.3 % of the page.
    qvtest::ImageThresholds limits;
    limits.far_fraction = 0.006;
    for (int page : {0, 2}) compare_page(doc, pngs, pdfs, page, kFadingProbes, "fading", limits);
    EXPECT_EQ(alone_pngs.size(), 1u);
    compare_page(doc, alone_pngs, alone_pdfs, 2, kFadingProbes, "fading-alone", limits);
}

const Probe kMeshProbes[] = {
    {0, "surface, ridge", 2.2, 5.4},        {0, "surface, low edge", 0.6, 3.5},
    {0, "triangles, middle", 9.2, 4.1},     {0, "triangles, high corner", 10.7, 5.1},
    {0, "triangles, low corner", 7.7, 3.0},
};

const Probe kPatchProbes[] = {
    {0, "Coons patch, middle", 2.2, 4.3},
    {0, "tensor patch, middle", 9.5, 4.3},
};

const Probe kFunctionShadingProbes[] = {
    {0, "colour wheel, right (yellow-green)", 4.5, 3.0},
    {0, "colour wheel, top (red)", 3.0, 4.5},
    {0, "colour wheel, lower left", 2.0, 2.0},
    {0, "white-centre wheel, centre", 8.0, 3.0},
    {0, "white-centre wheel, rim", 8.0, 1.2},
    {0, "bands, middle", 12.0, 3.0},
    {0, "bands, corner", 13.2, 4.7},
};

TEST(TikzFunctionShadings, CalculatorFunctionsDrawnLikeXdvipdfmx) {
    first_page_like_xdvipdfmx(kFunctionShadingDocument, kFunctionShadingProbes, "function-shading",
                              {"[shading]", "[function]", "unhandled"});
}

TEST(PgfplotsMeshShadings, LatticeAndFreeFormMeshesDrawnLikeXdvipdfmx) {
    first_page_like_xdvipdfmx(kMeshDocument, kMeshProbes, "mesh", {"[shading]", "[pattern] approximated", "unhandled"});
}

TEST(PgfplotsMeshShadings, CoonsAndTensorPatchesDrawnLikeXdvipdfmx) {
    first_page_like_xdvipdfmx(kPatchDocument, kPatchProbes, "patches", {"[shading]", "[pattern] approximated"});
}

const Probe kColourSpaceProbes[] = {
    {0, "indexed over DeviceRGB", 2.5, 3.2},
    {0, "ICC-based", 6.7, 3.2},
    {0, "indexed over ICC-based", 10.9, 3.2},
    {0, "indexed stroke", 6.7, 1.15},
};

TEST(ColourSpaces, IndexedAndIccBasedDrawnLikeXdvipdfmx) {
    first_page_like_xdvipdfmx(kColourSpaceDocument, kColourSpaceProbes, "colourspaces", {"[colorspace]", "unhandled"});
}

}  // namespace
