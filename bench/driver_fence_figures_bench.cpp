// A page of PDF figures (pages of a pdflatex PDF with embedded fonts, placed by
// xelatex -no-pdf) drawn at 110 dpi through the figure fence: recorded from the XDV
// into a display list and rasterised, once with empty fence caches (every tile
// rendered by PDFium) and once more in the next generation (every tile from the
// tile cache), against pdftoppm drawing the same page of xdvipdfmx's PDF. Rounds
// are interleaved; the benchmark prints min/median/max of the three and the ratios
// second/first (target: at most 0.3) and first/pdftoppm (target: at most 1.0).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_support.h"
#include "bl_device.h"
#include "display_list.h"
#include "dvi_hooks.h"
#include "incdvi.h"
#include "pdfium_fence.h"
#include "qvtest/support.h"

namespace {

using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

const char* kFigure = R"(\documentclass{article}
\usepackage[paperwidth=12cm,paperheight=9cm,margin=5mm]{geometry}
\usepackage{xcolor,amsmath}
\pagestyle{empty}
\begin{document}
\textbf{A figure page} with text in Computer Modern: \emph{the quick brown fox jumps over the lazy dog}
again and again, $\int_0^1 x^2\,dx = \tfrac13$ and $\sum_{n\ge1} n^{-2} = \pi^2/6$.\par
\textcolor{red}{\rule{4cm}{1cm}}\textcolor{blue}{\rule{2cm}{1.5cm}}\par
More words, so that the figure holds as much text as a plot with labels does.
\newpage
\textbf{Second page} of the figure, \emph{with more text} and a rule.\par
\textcolor{green!50!black}{\rule{8cm}{2cm}}
\end{document}
)";

const char* kPage = R"(\documentclass{article}
\usepackage[a4paper,margin=1.5cm]{geometry}
\usepackage{graphicx}
\pagestyle{empty}
\begin{document}
\noindent\includegraphics[width=8.5cm]{fig.pdf}\hfill\includegraphics[width=8.5cm,page=2]{fig.pdf}\par
\noindent\includegraphics[width=0.8\textwidth]{fig.pdf}\par
\noindent\includegraphics[width=8.5cm,angle=10]{fig.pdf}\hfill\includegraphics[width=6cm,page=2]{fig.pdf}
\end{document}
)";

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// Records page 0 and rasterises it at the dpi; the time in ms.
double draw_page(qvl_ctx* ctx, incdvi* d, qvl_buffer* buf, float dpi, std::vector<unsigned char>& pixels) {
    auto t0 = clock_type::now();
    const float k = dpi / 72.0f;
    qvl_display_list* list = incdvi_render_display_list(ctx, d, buf, 0, k);
    const qvl_rect r = qvl_bound_display_list(ctx, list);
    const int w = int(std::ceil((r.x1 - r.x0) * k)), h = int(std::ceil((r.y1 - r.y0) * k));
    pixels.assign(size_t(w) * h * 3, 255);
    const qvl_matrix ctm = {k, 0, 0, k, 0, 0};
    if (!qvl_bl_render_qvl_list(ctx, list, &ctm, w, h, pixels.data(), ptrdiff_t(w) * 3, 0, QVL_RECT_MIN, QVL_RECT_MIN,
                                QVL_RECT_MAX, QVL_RECT_MAX))
        qvbench::fail("the page could not be drawn");
    qvl_drop_display_list(ctx, list);
    return ms_since(t0);
}

}  // namespace

int main() {
    for (const char* p : {"pdflatex", "xelatex", "xdvipdfmx", "pdftoppm"})
        if (!qvtest::find_on_path(p)) qvbench::fail(std::string("needs ") + p);
    if (!std::getenv("QUARVELLE_PDFIUM_LIB")) {
        auto lib = qvtest::pdfium_library();
        if (!lib) qvbench::fail("libpdfium.so not fetched (scripts/install-deps)");
        setenv("QUARVELLE_PDFIUM_LIB", lib->c_str(), 1);
    }
    if (!pdfium_fence_enabled()) qvbench::fail("PDFium does not load");
    qvtest::TempDir dir("qv-bench-fence");
    qvtest::write_file(dir / "fig.tex", kFigure);
    qvtest::write_file(dir / "page.tex", kPage);
    qvbench::timed_run({"pdflatex", "-interaction=nonstopmode", "fig.tex"}, dir.path());
    qvbench::timed_run({"xelatex", "-no-pdf", "-interaction=nonstopmode", "page.tex"}, dir.path());
    qvbench::timed_run({"xdvipdfmx", "-q", "page.xdv"}, dir.path());

    const std::string bytes = qvtest::read_file(dir / "page.xdv");
    const fs::path fig = dir / "fig.pdf";
    std::vector<double> first, second, theirs;
    std::vector<unsigned char> pixels_a, pixels_b;
    for (int round = 0; round < 7; round++) {
        qvl_ctx* ctx = qvl_new_ctx();
        dvi_hooks hooks = dvi_texlive_hooks(ctx, dir.path().c_str());
        qvl_buffer* buf = qvl_buffer_new_from_copied_data(ctx, bytes.data(), bytes.size());
        incdvi* d = incdvi_new(ctx, &hooks);
        dvi_free_hooks(ctx, &hooks);
        incdvi_update(ctx, d, buf);
        // Empty fence caches: the figure's documents, kept pages and tiles go.
        pdfium_fence_forget_figure(ctx, fig.c_str());
        pdfium_fence_set_generation(2 * round + 1);
        first.push_back(draw_page(ctx, d, buf, 110, pixels_a));
        pdfium_fence_set_generation(2 * round + 2);
        second.push_back(draw_page(ctx, d, buf, 110, pixels_b));
        if (pixels_a != pixels_b) qvbench::fail("the second drawing differs from the first");
        incdvi_free(ctx, d);
        qvl_buffer_drop(ctx, buf);
        qvl_drop_ctx(ctx);
        theirs.push_back(1000 * qvbench::timed_run({"pdftoppm", "-r", "110", "-f", "1", "-l", "1", "-png",
                                                    "-singlefile", "page.pdf", "ref"},
                                                   dir.path()));
    }
    pdfium_fence_stats_out s;
    pdfium_fence_stats(&s);
    // Five figures on the page: each round renders five tiles and reuses five.
    if (s.tile_hits != 5 * 7 || s.decodes != 5 * 7) qvbench::fail("not every figure was drawn from its tile");
    const auto a = qvbench::spread(first), b = qvbench::spread(second), c = qvbench::spread(theirs);
    std::printf("first     min %8.1f ms  median %8.1f ms  max %8.1f ms\n", a.min, a.median, a.max);
    std::printf("second    min %8.1f ms  median %8.1f ms  max %8.1f ms\n", b.min, b.median, b.max);
    std::printf("pdftoppm  min %8.1f ms  median %8.1f ms  max %8.1f ms\n", c.min, c.median, c.max);
    std::printf("second/first %.2f (target <= 0.3)   first/pdftoppm %.2f (target <= 1.0)   tile hits %d, renders %d\n",
                b.median / a.median, a.median / c.median, s.tile_hits, s.decodes);
    return 0;
}
