// Throughput of the daemon's page walkers (target: at least 500 MB/s).
//
// Inputs: a real .xdv and .dvi made with TeX Live's xelatex and latex when they are
// installed (their pages repeated to about 32 MiB), and two synthetic streams: XDV-like
// pages of glyph runs, and DVI pages of single-character instructions, the walker's
// worst case (one byte per instruction).
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "dviprefix.h"
#include "qvtest/support.h"
#include "xdv.h"

namespace {

constexpr std::size_t kTarget = 32u << 20;

void be(std::vector<std::uint8_t>& b, std::uint64_t v, int k) {
    for (int i = k - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> preamble(std::uint8_t id) {
    std::vector<std::uint8_t> b{247, id};
    be(b, 25400000, 4);
    be(b, 473628672, 4);
    be(b, 1000, 4);
    b.push_back(0);
    return b;
}

// Repeats `page` (the bytes of one page, BOP to EOP) after a preamble up to the target.
std::vector<std::uint8_t> repeat_pages(std::uint8_t id, const std::vector<std::uint8_t>& page) {
    std::vector<std::uint8_t> b = preamble(id);
    b.reserve(kTarget + page.size() + 64);
    while (b.size() < kTarget) b.insert(b.end(), page.begin(), page.end());
    b.push_back(248);
    return b;
}

std::vector<std::uint8_t> bop() {
    std::vector<std::uint8_t> p(45, 0);
    p[0] = 139;
    return p;
}

std::vector<std::uint8_t> synthetic_xdv() {
    std::vector<std::uint8_t> page = bop();
    for (int line = 0; line < 40; ++line) {
        page.push_back(141);  // push
        page.push_back(159);  // down3
        be(page, 786432, 3);
        page.push_back(254);  // a word of 8 glyphs with its text
        be(page, 8, 2);
        for (int i = 0; i < 8; ++i) be(page, 'a' + i, 2);
        be(page, 300000, 4);
        be(page, 8, 2);
        page.insert(page.end(), 80, 7);
        page.push_back(253);  // a run of 60 glyphs
        be(page, 3000000, 4);
        be(page, 60, 2);
        page.insert(page.end(), 600, 9);
        page.push_back(142);  // pop
    }
    page.push_back(140);
    return repeat_pages(7, page);
}

std::vector<std::uint8_t> synthetic_dvi() {
    std::vector<std::uint8_t> page = bop();
    for (int line = 0; line < 45; ++line) {
        page.push_back(141);
        for (int i = 0; i < 70; ++i) page.push_back(static_cast<std::uint8_t>('a' + i % 26));
        page.push_back(142);
        page.push_back(160);  // down4
        be(page, 786432, 4);
    }
    page.push_back(140);
    return repeat_pages(2, page);
}

// The pages of a real TeX Live output file, repeated to the target size.
std::optional<std::vector<std::uint8_t>> real(const std::vector<std::string>& engine, const std::string& ext) {
    if (!qvtest::find_on_path(engine[0])) return std::nullopt;
    static qvtest::TempDir dir("walkbench");
    std::string tex = "\\documentclass{article}\\begin{document}\n";
    for (int i = 0; i < 40; ++i)
        tex += "\\section{Section " + std::to_string(i) +
               "} Some text with $a^2+b^2=c^2$, \\emph{emphasis} and \\textbf{bold}. "
               "The quick brown fox jumps over the lazy dog again and again and again.\\par\n"
               "More words to fill the lines of this paragraph, so that the page holds text "
               "as an ordinary document does.\\newpage\n";
    tex += "\\end{document}\n";
    const std::string stem = engine[0];
    qvtest::write_file(dir / (stem + ".tex"), tex);
    std::vector<std::string> argv = engine;
    argv.push_back("-interaction=nonstopmode");
    argv.push_back(stem + ".tex");
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    if (!qvtest::run(argv, opt).ok()) return std::nullopt;
    std::ifstream in(dir / (stem + ext), std::ios::binary);
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto w = vornd::xdv::walk(file);
    if (!w || w->pages.empty()) return std::nullopt;
    // The preamble and font definitions, then the pages over and over.
    std::vector<std::uint8_t> b(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(w->pages.front().bop));
    const std::vector<std::uint8_t> body(file.begin() + static_cast<std::ptrdiff_t>(w->pages.front().bop),
                                         file.begin() + static_cast<std::ptrdiff_t>(w->pages.back().end));
    while (b.size() < kTarget) b.insert(b.end(), body.begin(), body.end());
    b.push_back(248);
    return b;
}

const std::vector<std::uint8_t>& input(int which) {
    static const auto sx = synthetic_xdv();
    static const auto sd = synthetic_dvi();
    static const auto rx = real({"xelatex", "-no-pdf"}, ".xdv");
    static const auto rd = real({"latex"}, ".dvi");
    static const std::vector<std::uint8_t> none;
    switch (which) {
    case 0: return sx;
    case 1: return sd;
    case 2: return rx ? *rx : none;
    default: return rd ? *rd : none;
    }
}

const char* kNames[] = {"synthetic_xdv", "synthetic_dvi_set_char", "xelatex_xdv", "latex_dvi"};

void BM_XdvWalk(benchmark::State& state) {
    const auto& bytes = input(static_cast<int>(state.range(0)));
    if (bytes.empty()) return state.SkipWithError("needs TeX Live");
    state.SetLabel(kNames[state.range(0)]);
    std::size_t pages = 0;
    for (auto _ : state) {
        auto w = vornd::xdv::walk(bytes);
        if (!w) return state.SkipWithError("walk failed");
        pages = w->pages.size();
        benchmark::DoNotOptimize(pages);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["pages"] = static_cast<double>(pages);
}
BENCHMARK(BM_XdvWalk)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The same bytes arriving 4 KiB at a time, the way xelatex writes them.
void BM_XdvWalkerIn4KiBSteps(benchmark::State& state) {
    const auto& bytes = input(static_cast<int>(state.range(0)));
    if (bytes.empty()) return state.SkipWithError("needs TeX Live");
    state.SetLabel(kNames[state.range(0)]);
    for (auto _ : state) {
        vornd::xdv::Walker w;
        for (std::uint64_t end = 4096;; end += 4096) {
            if (!w.advance(bytes, end)) return state.SkipWithError("walk failed");
            if (end >= bytes.size()) break;
        }
        benchmark::DoNotOptimize(w.pages.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_XdvWalkerIn4KiBSteps)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_DviPrefixWalk(benchmark::State& state) {
    const auto& bytes = input(static_cast<int>(state.range(0)));
    if (bytes.empty()) return state.SkipWithError("needs TeX Live");
    state.SetLabel(kNames[state.range(0)]);
    for (auto _ : state) {
        auto w = vornd::dviprefix::walk(bytes);
        if (!w) return state.SkipWithError("walk failed");
        benchmark::DoNotOptimize(w->pages.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DviPrefixWalk)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace
