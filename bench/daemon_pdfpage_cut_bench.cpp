// The streaming jobs' one-page cuts, per page, on the PDF that xdvipdfmx writes for the
// streaming benchmark's kind of document (an article of 50 and of 400 pages with cross
// references and mathematics): a streaming run's cut session (the probe on page 1, then
// the fast cut, with its tripwire, when it agreed with the reference) against the
// reference cut of every page, and the fast cut alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pdfpage.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;
using vornd::pdfpage::CutSession;
using vornd::pdfpage::CutWay;
using vornd::pdfpage::LoadedPdf;

std::string document(int pages) {
    std::string tex = "\\documentclass{article}\n\\begin{document}\n";
    for (int i = 1; i <= pages; ++i) {
        tex += "\\section{Part " + std::to_string(i) + "}\\label{s" + std::to_string(i) + "}\n";
        tex += "Text of page " + std::to_string(i) + " with $x^" + std::to_string(i) +
               "+y$ and \\textbf{bold} words; see section~\\ref{s" + std::to_string(i % pages + 1) +
               "}.\\par\\newpage\n";
    }
    return tex + "\\end{document}\n";
}

struct Fixture {
    qvtest::TempDir dir{"cutbench"};
    std::optional<LoadedPdf> pdf;
    explicit Fixture(int pages) {
        if (!qvtest::find_on_path("xelatex")) return;
        qvtest::write_file(dir / "doc.tex", document(pages));
        qvtest::RunOptions opt;
        opt.cwd = dir.path();
        for (int pass = 0; pass < 2; ++pass)
            if (!qvtest::run({"xelatex", "-interaction=nonstopmode", "doc.tex"}, opt).ok()) return;
        if (auto loaded = LoadedPdf::load(dir / "doc.pdf")) pdf = std::move(*loaded);
    }
};

Fixture& fixture(int pages) {
    static std::map<int, std::unique_ptr<Fixture>> made;
    auto& f = made[pages];
    if (!f) f = std::make_unique<Fixture>(pages);
    return *f;
}

void BM_StreamingRunCuts(benchmark::State& state) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    if (!f.pdf) return state.SkipWithError("xelatex did not make the document");
    std::size_t fast = 0, pages = 0;
    std::string label;
    double ms = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        CutSession session;
        for (std::uint32_t page = 1; page <= f.pdf->page_count(); ++page) {
            auto way = session.cut(*f.pdf, page, f.dir / "cut.pdf");
            if (!way) return state.SkipWithError("cut failed");
            fast += *way == CutWay::Fast;
            ++pages;
        }
        ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        label = session.state_label();
    }
    state.counters["ms_per_page"] = ms / static_cast<double>(pages);
    state.counters["fast_share"] = static_cast<double>(fast) / static_cast<double>(pages);
    state.SetLabel(label);
}
BENCHMARK(BM_StreamingRunCuts)->Arg(50)->Arg(400)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Times `cut` on every page of the document, the milliseconds per page in a counter.
template <class Cut>
void cut_every_page(benchmark::State& state, Cut cut) {
    auto& f = fixture(static_cast<int>(state.range(0)));
    if (!f.pdf) return state.SkipWithError("xelatex did not make the document");
    std::size_t pages = 0;
    double ms = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::uint32_t page = 1; page <= f.pdf->page_count(); ++page) {
            if (!cut(f, page)) return state.SkipWithError("cut failed");
            ++pages;
        }
        ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["ms_per_page"] = ms / static_cast<double>(pages);
}

void BM_ReferenceCutEveryPage(benchmark::State& state) {
    cut_every_page(state,
                   [](Fixture& f, std::uint32_t page) { return !!f.pdf->extract_page_to(page, f.dir / "cut.pdf"); });
}
BENCHMARK(BM_ReferenceCutEveryPage)->Arg(50)->Arg(400)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The fast cut alone, without the tripwire that guards it in a run.
void BM_FastCutEveryPage(benchmark::State& state) {
    cut_every_page(state, [](Fixture& f, std::uint32_t page) { return !!f.pdf->cut_page_fast_bytes(page); });
}
BENCHMARK(BM_FastCutEveryPage)->Arg(50)->Arg(400)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
