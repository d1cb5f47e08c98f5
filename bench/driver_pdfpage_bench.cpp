// One-page PDFs of every page of a 100-page xelatex document (its XDV made at
// run time): the first write of each page after a reset of the writer's
// caches, and the rewrite of the unchanged page, against xdvipdfmx's time per
// page on the same XDV. Rounds are interleaved; the benchmark prints
// min/median/max per page of each and the ratios of the medians (targets: the
// first write at most 5x, the rewrite at most 2x xdvipdfmx's page).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pdfpage.h"
#include "xdv_pages.h"

namespace {

using xdvbench::clock_type;
using xdvbench::median;
using xdvbench::ms_since;
using xdvbench::print_per_page;

std::string document() {
    std::string tex =
        "\\documentclass{article}\\usepackage{fontspec}\\usepackage{xcolor}\\begin{document}\n";
    for (int i = 0; i < 100; i++)
        tex += "\\section{Section " + std::to_string(i) +
               "} Some text with $a^2+b^2=c^2$, \\emph{emphasis}, \\textcolor{red}{colour} and \\textbf{bold}. "
               "{\\fontspec{DejaVu Sans}A TrueType line.} {\\fontencoding{OT1}\\fontfamily{cmr}\\selectfont "
               "Computer Modern from Type 1.} The quick brown fox jumps over the lazy dog again and again. "
               "More words to fill the lines of this paragraph, so that the page holds text as an ordinary "
               "document does; $\\int_0^1 f(x)\\,dx = \\sum_{i=1}^n x_i$.\\par\n"
               "\\begin{tabular}{|l|r|}\\hline a & b\\\\\\hline\\end{tabular}\\newpage\n";
    return tex + "\\end{document}\n";
}

// Per-page milliseconds of the first writes and of the rewrites of all pages.
bool ours(qvl_ctx* ctx, const std::vector<qvl_display_list*>& pages, double* first, double* again) {
    pdfpage_reset(ctx);
    bool ok = true;
    auto write_all = [&] {
        for (qvl_display_list* list : pages) {
            unsigned char* data = nullptr;
            size_t length = 0;
            ok = ok && pdfpage_write(ctx, list, 0, &data, &length, nullptr, 110) == PDFPAGE_OK && length > 0;
            std::free(data);
        }
    };
    auto t0 = clock_type::now();
    write_all();
    *first = ms_since(t0) / double(pages.size());
    t0 = clock_type::now();
    write_all();
    *again = ms_since(t0) / double(pages.size());
    return ok;
}

void BM_OnePagePdfs(benchmark::State& state) {
    if (!qvtest::find_on_path("xelatex") || !qvtest::find_on_path("xdvipdfmx"))
        return state.SkipWithError("needs xelatex and xdvipdfmx");
    if (!xdvbench::have_interpreter())
        return state.SkipWithError("needs the DVI interpreter (a stand-in in this tree)");
    static qvtest::TempDir dir("pdfpagebench");
    const std::vector<unsigned char> bytes = xdvbench::typeset_xdv(dir.path(), document());
    if (bytes.empty()) return state.SkipWithError("xelatex failed");

    xdvbench::silence_stderr();
    const xdvbench::PageLists lists(bytes, dir.path());
    qvl_ctx* ctx = lists.ctx;
    const std::vector<qvl_display_list*>& pages = lists.pages;
    if (pages.size() < 100) return state.SkipWithError("fewer pages than written");

    std::vector<double> first, again, xdv;
    for (auto _ : state) {
        for (int round = 0; round < 7; round++) {
            double f = 0, a = 0;
            // Each side keeps its own flag: a failed write of ours must not be
            // hidden by a good xdvipdfmx run after it.
            const bool ours_ok = ours(ctx, pages, &f, &a);
            bool theirs_ok = false;
            first.push_back(f);
            again.push_back(a);
            xdv.push_back(xdvbench::xdvipdfmx_ms(dir.path(), int(pages.size()), &theirs_ok));
            if (!ours_ok) return state.SkipWithError("a one-page PDF write failed");
            if (!theirs_ok) return state.SkipWithError("xdvipdfmx failed");
        }
    }
    std::printf("%zu pages\n", pages.size());
    print_per_page("ours, first", first);
    print_per_page("ours, rewrite", again);
    print_per_page("xdvipdfmx", xdv);
    std::printf("ratio of medians, first write / xdvipdfmx page: %.3f (target <= 5)\n", median(first) / median(xdv));
    std::printf("ratio of medians, rewrite / xdvipdfmx page:     %.3f (target <= 2)\n", median(again) / median(xdv));
    state.counters["first_ratio"] = median(first) / median(xdv);
    state.counters["rewrite_ratio"] = median(again) / median(xdv);
}
BENCHMARK(BM_OnePagePdfs)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
