// Picture pages rasterised: a TikZ page (PDF code in specials) and an image page
// (\includegraphics of a PNG), each an XDV made by xelatex at run time, drawn to a
// PNG at 110 dpi by the driver program (quarvelle-headless --raster-dir) against
// pdftoppm drawing the same page of xdvipdfmx's PDF at the same resolution. Rounds
// are interleaved; each benchmark prints min/median/max of both and the ratio of
// the medians (target: at most 1.0), and the driver's time for an empty page of
// the same document class, which is its fixed start-up cost (TeX Live listings,
// font maps) rather than drawing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "qvtest/image_compare.h"
#include "qvtest/support.h"

namespace {

using clock_type = std::chrono::steady_clock;

const char* kTikz = R"(\documentclass{article}
\usepackage{tikz}
\usetikzlibrary{arrows.meta}
\pagestyle{empty}
\begin{document}
\begin{tikzpicture}
\foreach \i in {0,...,40} {
  \draw[line width=0.8pt, blue!\i!red, dashed] (0,\i*0.4) .. controls (3,\i*0.4+1) and (6,\i*0.4-1) .. (9,\i*0.4);
  \fill[green!\i!black, opacity=0.4] (\i*0.2,0) circle (0.3);
}
\begin{scope}
\clip (5,8) circle (3);
\foreach \j in {0,...,20} \fill[orange!\j!yellow] (2+\j*0.3,5) rectangle (2.3+\j*0.3,11);
\end{scope}
\draw[-{Stealth[length=4mm]}, line width=2pt, rotate=20] (0,-2) -- (8,-2);
\end{tikzpicture}
\end{document}
)";

const char* kImages = R"(\documentclass{article}
\usepackage{graphicx}
\pagestyle{empty}
\begin{document}
\noindent\includegraphics[width=\textwidth]{photo.png}\par
\noindent\includegraphics[width=5cm, angle=15]{photo.png}\quad
\includegraphics[bb=0 0 600 400, trim=100 50 100 50, clip, width=6cm]{photo.png}
\end{document}
)";

// A smooth 600 x 400 picture with some structure, as photographs have.
qvtest::RgbImage photo() {
    qvtest::RgbImage im;
    im.width = 600;
    im.height = 400;
    im.rgb.resize(size_t(im.width) * im.height * 3);
    for (int y = 0; y < im.height; y++)
        for (int x = 0; x < im.width; x++) {
            uint8_t* p = &im.rgb[(size_t(y) * im.width + x) * 3];
            p[0] = uint8_t(x * 255 / im.width);
            p[1] = uint8_t(y * 255 / im.height);
            p[2] = uint8_t(((x / 20 + y / 20) % 2) ? 200 : 60);
        }
    return im;
}

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

void print_stats(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-10s min %8.1f ms  median %8.1f ms  max %8.1f ms\n", what, v.front(), v[v.size() / 2], v.back());
}

void run_pictures(benchmark::State& state, const char* name, const char* tex) {
    for (const char* p : {"xelatex", "xdvipdfmx", "pdftoppm"})
        if (!qvtest::find_on_path(p)) return state.SkipWithError("needs xelatex, xdvipdfmx and pdftoppm");
    qvtest::TempDir dir(std::string("rasterbench-") + name);
    qvtest::write_file(dir / "page.tex", tex);
    qvtest::write_file(dir / "empty.tex",
                       "\\documentclass{article}\\pagestyle{empty}\\begin{document}x\\end{document}\n");
    qvtest::write_png(dir / "photo.png", photo());
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    if (!qvtest::run({"xelatex", "-no-pdf", "-interaction=nonstopmode", "page.tex"}, opt).ok())
        return state.SkipWithError("xelatex failed");
    if (!qvtest::run({"xelatex", "-no-pdf", "-interaction=nonstopmode", "empty.tex"}, opt).ok())
        return state.SkipWithError("xelatex failed");
    if (!qvtest::run({"xdvipdfmx", "-q", "-o", "page.pdf", "page.xdv"}, opt).ok())
        return state.SkipWithError("xdvipdfmx failed");
    const std::string driver = qvtest::program("quarvelle-headless").string();
    std::vector<double> a, b, e;
    for (auto _ : state) {
        for (int round = 0; round < 7; round++) {
            const std::string out = (dir / ("out" + std::to_string(round))).string();
            auto t0 = clock_type::now();
            auto ours = qvtest::run({driver, "-texlive", "--raster-dir", out, "--raster-dpi", "110", "page.xdv"}, opt);
            a.push_back(ms_since(t0));
            if (!ours.ok() || qvtest::read_image(qvtest::fs::path(out) / "p0-g1.png").empty())
                return state.SkipWithError("the driver drew no page");
            t0 = clock_type::now();
            auto theirs = qvtest::run({"pdftoppm", "-r", "110", "-png", "-singlefile", "page.pdf", "ref"}, opt);
            b.push_back(ms_since(t0));
            if (!theirs.ok()) return state.SkipWithError("pdftoppm failed");
            t0 = clock_type::now();
            auto empty = qvtest::run(
                {driver, "-texlive", "--raster-dir", out + "-empty", "--raster-dpi", "110", "empty.xdv"}, opt);
            e.push_back(ms_since(t0));
            if (!empty.ok()) return state.SkipWithError("the driver failed on the empty page");
        }
    }
    std::printf("%s page\n", name);
    print_stats("ours", a);
    print_stats("pdftoppm", b);
    print_stats("ours empty", e);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    const double ratio = a[a.size() / 2] / b[b.size() / 2];
    std::printf("ratio of medians (ours / pdftoppm): %.3f\n", ratio);
    state.counters["ratio"] = ratio;
}

void BM_TikzPageRaster(benchmark::State& state) { run_pictures(state, "tikz", kTikz); }
void BM_ImagePageRaster(benchmark::State& state) { run_pictures(state, "images", kImages); }
BENCHMARK(BM_TikzPageRaster)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImagePageRaster)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
