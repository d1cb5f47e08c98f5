// One-page PDFs of every page of a 100-page xelatex document (its XDV made at
// run time): the first write of each page after a reset of the writer's
// caches, and the rewrite of the unchanged page, against xdvipdfmx's time per
// page on the same XDV. Rounds are interleaved; the benchmark prints
// min/median/max per page of each and the ratios of the medians (targets: the
// first write at most 5x, the rewrite at most 2x xdvipdfmx's page).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "display_list.h"
#include "dvi_hooks.h"
#include "incdvi.h"
#include "pdfpage.h"
#include "qvtest/support.h"

// The display lists of the pages come from the DVI interpreter and its TeX
// Live hooks; declared weak so that this benchmark builds (and reports itself
// skipped) in a tree where the interpreter still has its stand-in.
qvl_display_list* incdvi_render_display_list(qvl_ctx* ctx, incdvi* index, qvl_buffer* data, int page, float scale)
    __attribute__((weak));
dvi_hooks dvi_texlive_hooks(qvl_ctx* ctx, const char* document_dir) __attribute__((weak));
void dvi_free_hooks(qvl_ctx* ctx, dvi_hooks* hooks) __attribute__((weak));

namespace {

using clock_type = std::chrono::steady_clock;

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

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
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

double theirs(const qvtest::fs::path& dir, int pages, bool* ok) {
    qvtest::RunOptions opt;
    opt.cwd = dir;
    qvtest::fs::remove(dir / "bench.pdf");
    auto t0 = clock_type::now();
    *ok = qvtest::run({"xdvipdfmx", "-q", "-o", "bench.pdf", "bench.xdv"}, opt).ok();
    const double ms = ms_since(t0) / pages;
    *ok = *ok && qvtest::fs::exists(dir / "bench.pdf") && qvtest::fs::file_size(dir / "bench.pdf") > 0;
    return ms;
}

void print_stats(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-16s min %7.3f ms  median %7.3f ms  max %7.3f ms per page\n", what, v.front(), v[v.size() / 2],
                v.back());
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_OnePagePdfs(benchmark::State& state) {
    if (!qvtest::find_on_path("xelatex") || !qvtest::find_on_path("xdvipdfmx"))
        return state.SkipWithError("needs xelatex and xdvipdfmx");
    if (!incdvi_render_display_list || !dvi_texlive_hooks || !dvi_free_hooks) return state.SkipWithError("needs the DVI interpreter (a stand-in in this tree)");
    static qvtest::TempDir dir("pdfpagebench");
    qvtest::write_file(dir / "bench.tex", document());
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    qvtest::run({"xelatex", "-no-pdf", "-interaction=nonstopmode", "bench.tex"}, opt);
    std::ifstream in(dir / "bench.xdv", std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) return state.SkipWithError("xelatex failed");

    // The display lists are made once, outside the timed rounds; the chatter of
    // font loading goes to /dev/null.
    std::fflush(stderr);
    FILE* saved = std::freopen("/dev/null", "w", stderr);
    (void)saved;
    qvl_ctx* ctx = qvl_new_ctx();
    dvi_hooks hooks = dvi_texlive_hooks(ctx, dir.path().c_str());
    qvl_buffer* buf = qvl_buffer_new_from_copied_data(ctx, bytes.data(), bytes.size());
    incdvi* d = incdvi_new(ctx, &hooks);
    dvi_free_hooks(ctx, &hooks);
    incdvi_update(ctx, d, buf);
    std::vector<qvl_display_list*> pages;
    for (int p = 0; p < incdvi_page_count(d); p++) pages.push_back(incdvi_render_display_list(ctx, d, buf, p, 1.0f));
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
            xdv.push_back(theirs(dir.path(), int(pages.size()), &theirs_ok));
            if (!ours_ok) return state.SkipWithError("a one-page PDF write failed");
            if (!theirs_ok) return state.SkipWithError("xdvipdfmx failed");
        }
    }
    std::printf("%zu pages\n", pages.size());
    print_stats("ours, first", first);
    print_stats("ours, rewrite", again);
    print_stats("xdvipdfmx", xdv);
    std::printf("ratio of medians, first write / xdvipdfmx page: %.3f (target <= 5)\n", median(first) / median(xdv));
    std::printf("ratio of medians, rewrite / xdvipdfmx page:     %.3f (target <= 2)\n", median(again) / median(xdv));
    state.counters["first_ratio"] = median(first) / median(xdv);
    state.counters["rewrite_ratio"] = median(again) / median(xdv);
    for (qvl_display_list* l : pages) qvl_drop_display_list(ctx, l);
    pdfpage_reset(ctx);
    incdvi_free(ctx, d);
    qvl_buffer_drop(ctx, buf);
    qvl_drop_ctx(ctx);
}
BENCHMARK(BM_OnePagePdfs)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
