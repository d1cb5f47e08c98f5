// A 30-page TikZ document whose first page defines the shadings and opacities every
// later page uses again (its XDV made at run time). Each round draws every page
// alone, into a display list, from a fresh DVI index and context: the index is
// built, the definitions the page needs are made from the first page, and the page
// is drawn, as a previewer does for the first page it is asked for. Against that,
// xdvipdfmx turning the whole XDV into a PDF, per page. Rounds are interleaved; the
// benchmark prints min/median/max of both per page and the ratio of the medians
// (no target is set), and the same page drawn a second time in its context, with
// the index built, the fonts loaded and the definitions current.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "xdv_pages.h"

namespace {

using xdvbench::clock_type;
constexpr int kPages = 30;

std::string document() {
    std::string tex =
        "\\documentclass{article}\\usepackage[paperwidth=14cm,paperheight=6cm,margin=0cm]{geometry}"
        "\\usepackage{tikz}\\pagestyle{empty}\\begin{document}\n";
    for (int i = 0; i < kPages; i++) {
        tex +=
            "\\noindent\\begin{tikzpicture}[x=1cm,y=1cm]\\useasboundingbox (0,0) rectangle (14,6);\n"
            "\\shade[left color=red,right color=blue] (0.5,0.5) rectangle (3.5,2.5);\n"
            "\\shade[inner color=yellow,outer color=black] (9,1.5) circle (1);\n"
            "\\shade[ball color=blue] (11.5,1.5) circle (1);\n"
            "\\fill[red,fill opacity=0.5] (0.5,3.5) rectangle (2.5,5.5);\n"
            "\\begin{scope}[transparency group,opacity=0.5]\\fill[green] (4,3) rectangle (6,5);"
            "\\fill[blue] (6,4) circle (1);\\end{scope}\n"
            "\\node at (10,4) {Page " +
            std::to_string(i + 1) + "};\n\\end{tikzpicture}\\newpage\n";
    }
    return tex + "\\end{document}\n";
}

struct Round {
    double alone_ms = 0;  // every page drawn alone, each from a fresh index
    double again_ms = 0;  // the same pages drawn a second time in their contexts
};

Round ours(const std::vector<unsigned char>& bytes, const std::string& dir, int* pages) {
    Round r;
    for (int p = 0; p < kPages; p++) {
        qvl_ctx* ctx = qvl_new_ctx();
        dvi_hooks hooks = dvi_texlive_hooks(ctx, dir.c_str());
        qvl_buffer* buf = qvl_buffer_new_from_copied_data(ctx, bytes.data(), bytes.size());
        auto t0 = clock_type::now();
        incdvi* d = incdvi_new(ctx, &hooks);
        incdvi_update(ctx, d, buf);
        *pages = incdvi_page_count(d);
        if (p < *pages) qvl_drop_display_list(ctx, incdvi_render_display_list(ctx, d, buf, p, 1.0f));
        r.alone_ms += xdvbench::ms_since(t0);
        auto t1 = clock_type::now();
        if (p < *pages) qvl_drop_display_list(ctx, incdvi_render_display_list(ctx, d, buf, p, 1.0f));
        r.again_ms += xdvbench::ms_since(t1);
        incdvi_free(ctx, d);
        dvi_free_hooks(ctx, &hooks);
        qvl_buffer_drop(ctx, buf);
        qvl_drop_ctx(ctx);
    }
    return r;
}

void print_stats(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-22s min %7.2f ms  median %7.2f ms  max %7.2f ms\n", what, v.front(), v[v.size() / 2], v.back());
}

void BM_TikzPagesDrawnAlone(benchmark::State& state) {
    if (!qvtest::find_on_path("xelatex") || !qvtest::find_on_path("xdvipdfmx"))
        return state.SkipWithError("needs xelatex and xdvipdfmx");
    if (!xdvbench::have_interpreter()) return state.SkipWithError("needs the DVI interpreter");
    static qvtest::TempDir dir("tikzbench");
    const std::vector<unsigned char> bytes = xdvbench::typeset_xdv(dir.path(), document());
    if (bytes.empty()) return state.SkipWithError("xelatex failed");
    std::vector<double> alone, again, theirs;
    int pages = 0;
    xdvbench::silence_stderr();
    for (auto _ : state) {
        for (int round = 0; round < 5; round++) {
            const Round r = ours(bytes, dir.path().string(), &pages);
            if (pages != kPages) return state.SkipWithError("the XDV has another page count");
            alone.push_back(r.alone_ms / kPages);
            again.push_back(r.again_ms / kPages);
            bool ok = false;
            theirs.push_back(xdvbench::xdvipdfmx_ms(dir.path(), kPages, &ok));
            if (!ok) return state.SkipWithError("xdvipdfmx failed");
        }
    }
    std::printf("%d pages, per page:\n", pages);
    print_stats("ours, page alone", alone);
    print_stats("ours, same page again", again);
    print_stats("xdvipdfmx", theirs);
    const double ratio = xdvbench::median(alone) / xdvbench::median(theirs);
    std::printf("ratio of medians (ours alone / xdvipdfmx per page): %.3f\n", ratio);
    state.counters["ratio"] = ratio;
}
BENCHMARK(BM_TikzPagesDrawnAlone)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
