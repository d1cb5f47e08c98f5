// Pages of a 100-page xelatex document (its XDV made at run time) into display
// lists, through the incremental DVI index with a fresh context each round, against
// xdvipdfmx turning the same XDV into a PDF. Rounds are interleaved; the benchmark
// prints min/median/max of both and the ratio of the medians (target: at most 0.5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "xdv_pages.h"

namespace {

using xdvbench::clock_type;

// Each pass of the loop ends in \newpage, so 100 passes give at least 100 pages. Nothing refers to
// another page, so a single xelatex run settles the text. Maths, colour and table rules put more
// than plain glyphs on each page.
std::string document() {
    std::string tex = "\\documentclass{article}\\usepackage{xcolor}\\begin{document}\n";
    for (int i = 0; i < 100; i++)
        tex += "\\section{Section " + std::to_string(i) +
               "} Some text with $a^2+b^2=c^2$, \\emph{emphasis}, \\textcolor{red}{colour} and \\textbf{bold}. "
               "The quick brown fox jumps over the lazy dog again and again and again. "
               "More words to fill the lines of this paragraph, so that the page holds text as an ordinary "
               "document does; $\\int_0^1 f(x)\\,dx = \\sum_{i=1}^n x_i$.\\par\n"
               "\\begin{tabular}{|l|r|}\\hline a & b\\\\\\hline\\end{tabular}\\newpage\n";
    return tex + "\\end{document}\n";
}

// Returns milliseconds for the full life of one context: setup, indexing, rendering and teardown
// all fall inside the clock. The page count goes out through `pages`, so the caller can reject a
// short result.
double ours(const std::vector<unsigned char>& bytes, const std::string& dir, int* pages) {
    auto t0 = clock_type::now();
    qvl_ctx* ctx = qvl_new_ctx();
    dvi_hooks hooks = dvi_texlive_hooks(ctx, dir.c_str());
    qvl_buffer* buf = qvl_buffer_new_from_copied_data(ctx, bytes.data(), bytes.size());
    incdvi* d = incdvi_new(ctx, &hooks);
    dvi_free_hooks(ctx, &hooks);
    incdvi_update(ctx, d, buf);
    *pages = incdvi_page_count(d);
    // Each list is dropped before the next page is rendered, so the lists of all pages are never
    // held together.
    for (int p = 0; p < *pages; p++) qvl_drop_display_list(ctx, incdvi_render_display_list(ctx, d, buf, p, 1.0f));
    incdvi_free(ctx, d);
    qvl_buffer_drop(ctx, buf);
    qvl_drop_ctx(ctx);
    return xdvbench::ms_since(t0);
}

// Takes `v` by value, so sorting leaves the caller's samples in run order. `v` must not be empty.
// With 7 samples the median is index 3, the fourth smallest.
void print_stats(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-10s min %8.1f ms  median %8.1f ms  max %8.1f ms\n", what, v.front(), v[v.size() / 2], v.back());
}

void BM_XdvPagesToDisplayLists(benchmark::State& state) {
    if (!qvtest::find_on_path("xelatex") || !qvtest::find_on_path("xdvipdfmx"))
        return state.SkipWithError("needs xelatex and xdvipdfmx");
    if (!xdvbench::have_interpreter()) return state.SkipWithError("needs the DVI interpreter");
    static qvtest::TempDir dir("dvibench");
    const std::vector<unsigned char> bytes = xdvbench::typeset_xdv(dir.path(), document());
    if (bytes.empty()) return state.SkipWithError("xelatex failed");
    std::vector<double> a, b;
    int pages = 0;
    xdvbench::silence_stderr();
    for (auto _ : state) {
        for (int round = 0; round < 7; round++) {
            a.push_back(ours(bytes, dir.path().string(), &pages));
            bool ok = false;
            b.push_back(xdvbench::xdvipdfmx_ms(dir.path(), 1, &ok));
            // More than 100 pages is accepted, since a section may spill over; fewer means the
            // index lost pages and the time would flatter it.
            if (!ok || pages < 100) return state.SkipWithError("a run failed");
        }
    }
    std::printf("%d pages\n", pages);
    print_stats("ours", a);
    print_stats("xdvipdfmx", b);
    // print_stats sorted only its own copies, so both vectors need sorting here before the middle
    // element is a median.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::printf("ratio of medians (ours / xdvipdfmx): %.3f\n", a[a.size() / 2] / b[b.size() / 2]);
    state.counters["ratio"] = a[a.size() / 2] / b[b.size() / 2];
}
// One iteration already holds all 7 rounds.
BENCHMARK(BM_XdvPagesToDisplayLists)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
