// What the benchmarks over the pages of a xelatex document share: its XDV typeset at run
// time, the display lists of its pages made once outside the timed rounds, xdvipdfmx's
// time on the same XDV (the reference they stand against), and the per-page spread they
// print. Google Benchmark cases: a missing program or a failed run is reported through
// the case's SkipWithError by the caller.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "display_list.h"
#include "dvi_hooks.h"
#include "incdvi.h"
#include "pdfpage.h"
#include "qvtest/support.h"

// The display lists of the pages come from the DVI interpreter and its TeX Live hooks;
// declared weak so that a benchmark builds (and reports itself skipped) in a tree where
// the interpreter still has its stand-in.
qvl_display_list* incdvi_render_display_list(qvl_ctx* ctx, incdvi* index, qvl_buffer* data, int page, float scale)
    __attribute__((weak));
dvi_hooks dvi_texlive_hooks(qvl_ctx* ctx, const char* document_dir) __attribute__((weak));
void dvi_free_hooks(qvl_ctx* ctx, dvi_hooks* hooks) __attribute__((weak));

namespace xdvbench {

using clock_type = std::chrono::steady_clock;

inline double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// True when the DVI interpreter and its TeX Live hooks are built (not stand-ins).
inline bool have_interpreter() { return incdvi_render_display_list && dvi_texlive_hooks && dvi_free_hooks; }

// bench.xdv made by `xelatex -no-pdf` from `tex` (written as bench.tex) in dir; empty when
// xelatex wrote none.
inline std::vector<unsigned char> typeset_xdv(const qvtest::fs::path& dir, const std::string& tex) {
    qvtest::write_file(dir / "bench.tex", tex);
    qvtest::RunOptions opt;
    opt.cwd = dir;
    qvtest::run({"xelatex", "-no-pdf", "-interaction=nonstopmode", "bench.tex"}, opt);
    std::ifstream in(dir / "bench.xdv", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The interpreter's chatter while it loads fonts goes to /dev/null for the rest of the
// run, so that it neither costs terminal time in the timed rounds nor buries the report
// (printed on standard output).
inline void silence_stderr() {
    std::fflush(stderr);
    FILE* saved = std::freopen("/dev/null", "w", stderr);
    (void)saved;
}

// The display lists of every page of an XDV at scale 1, made once; owns the context, the
// index and the lists. The one-page PDF writer's caches in the context are reset before
// it goes, on every way out of a benchmark.
class PageLists {
public:
    PageLists(const std::vector<unsigned char>& bytes, const qvtest::fs::path& dir) : ctx(qvl_new_ctx()) {
        dvi_hooks hooks = dvi_texlive_hooks(ctx, dir.c_str());
        buf_ = qvl_buffer_new_from_copied_data(ctx, bytes.data(), bytes.size());
        index_ = incdvi_new(ctx, &hooks);
        dvi_free_hooks(ctx, &hooks);
        incdvi_update(ctx, index_, buf_);
        for (int p = 0; p < incdvi_page_count(index_); p++)
            pages.push_back(incdvi_render_display_list(ctx, index_, buf_, p, 1.0f));
    }
    ~PageLists() {
        pdfpage_reset(ctx);
        for (qvl_display_list* l : pages) qvl_drop_display_list(ctx, l);
        incdvi_free(ctx, index_);
        qvl_buffer_drop(ctx, buf_);
        qvl_drop_ctx(ctx);
    }
    PageLists(const PageLists&) = delete;
    PageLists& operator=(const PageLists&) = delete;

    qvl_ctx* const ctx;
    std::vector<qvl_display_list*> pages;

private:
    qvl_buffer* buf_ = nullptr;
    incdvi* index_ = nullptr;
};

// xdvipdfmx's time on bench.xdv in dir, in milliseconds divided by `pages` (1: the whole
// run). *ok only when it succeeded and wrote a PDF: the one of an earlier round is
// removed first, so that a failed run cannot pass for a good one.
inline double xdvipdfmx_ms(const qvtest::fs::path& dir, int pages, bool* ok) {
    qvtest::RunOptions opt;
    opt.cwd = dir;
    qvtest::fs::remove(dir / "bench.pdf");
    const auto t0 = clock_type::now();
    *ok = qvtest::run({"xdvipdfmx", "-q", "-o", "bench.pdf", "bench.xdv"}, opt).ok();
    const double ms = ms_since(t0) / pages;
    *ok = *ok && qvtest::fs::exists(dir / "bench.pdf") && qvtest::fs::file_size(dir / "bench.pdf") > 0;
    return ms;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One line: min / median / max of per-page milliseconds.
inline void print_per_page(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-16s min %7.3f ms  median %7.3f ms  max %7.3f ms per page\n", what, v.front(), v[v.size() / 2],
                v.back());
}

}  // namespace xdvbench
