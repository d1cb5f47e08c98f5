// One-page PDFs of the pages of a 20-page xelatex document in which every page
// places two PDF figures (its XDV made at run time): each page written cold
// (after a reset of the writer's caches: carrier import through PDFium and
// figure costing) and warm (the unchanged page again), with the page rule on,
// against xdvipdfmx's time per page on the same XDV. Rounds are interleaved;
// it prints min/median/max per page of each and the ratios of the medians
// (targets: warm at most 0.3x cold, cold at most 5x xdvipdfmx's page).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pdfium_fence.h"
#include "pdfpage.h"
#include "xdv_pages.h"

namespace {

using xdvbench::clock_type;
using xdvbench::median;
using xdvbench::ms_since;
using xdvbench::print_per_page;

constexpr int kPages = 20;

// A chart-like figure: a few hundred strokes, different for every n.
std::string figure_pdf(int n) {
    std::string content = "0.2 0.4 0.8 rg 0 0 200 100 re f 0 0 0 RG 0.5 w\n";
    unsigned x = 17u + unsigned(n);
    auto next = [&] { return (x = x * 1103515245u + 12345u) >> 16 & 255; };
    for (int i = 0; i < 300; i++)
        content += std::to_string(next() % 200) + " " + std::to_string(next() % 100) + " m " +
                   std::to_string(next() % 200) + " " + std::to_string(next() % 100) + " l S\n";
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); i++) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        pdf += line;
    }
    return pdf + "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
}

std::string document() {
    std::string tex = "\\documentclass{article}\\usepackage{graphicx}\\begin{document}\n";
    for (int i = 0; i < kPages; i++)
        tex += "\\section{Figures " + std::to_string(i) + "} Some text before the figures.\\par\n" +
               "\\includegraphics[width=6cm]{fig" + std::to_string(i) + ".pdf}\\par\n" +
               "\\includegraphics[width=4cm]{fig" + std::to_string(i + 1) + ".pdf}\\newpage\n";
    return tex + "\\end{document}\n";
}

// Per-page milliseconds: every page written cold (caches reset before it) and warm.
bool ours(qvl_ctx* ctx, const std::vector<qvl_display_list*>& pages, double* cold, double* warm) {
    bool ok = true;
    double c = 0, w = 0;
    for (qvl_display_list* list : pages) {
        pdfpage_reset(ctx);
        for (int pass = 0; pass < 2; pass++) {
            unsigned char* data = nullptr;
            size_t length = 0;
            const auto t0 = clock_type::now();
            const int status = pdfpage_write(ctx, list, 0, &data, &length, nullptr, 110);
            (pass ? w : c) += ms_since(t0);
            // A page that keeps its figures is an update of their carrier.
            ok = ok && status == PDFPAGE_OK && data &&
                 std::string(reinterpret_cast<char*>(data), length).find("/Fg1 ") != std::string::npos;
            std::free(data);
        }
    }
    *cold = c / double(pages.size());
    *warm = w / double(pages.size());
    return ok;
}

void BM_FigurePages(benchmark::State& state) {
    if (!qvtest::find_on_path("xelatex") || !qvtest::find_on_path("xdvipdfmx"))
        return state.SkipWithError("needs xelatex and xdvipdfmx");
    if (!xdvbench::have_interpreter()) return state.SkipWithError("needs the DVI interpreter");
    if (!std::getenv("QUARVELLE_PDFIUM_LIB"))
        if (auto lib = qvtest::pdfium_library()) setenv("QUARVELLE_PDFIUM_LIB", lib->c_str(), 1);
    if (pdfium_fence_enabled() != 1) return state.SkipWithError("needs PDFium (libpdfium.so)");
    static qvtest::TempDir dir("pdffigbench");
    for (int i = 0; i <= kPages; i++) qvtest::write_file(dir / ("fig" + std::to_string(i) + ".pdf"), figure_pdf(i));
    const std::vector<unsigned char> bytes = xdvbench::typeset_xdv(dir.path(), document());
    if (bytes.empty()) return state.SkipWithError("xelatex failed");

    xdvbench::silence_stderr();
    pdfpage_set_page_rule(1);
    const xdvbench::PageLists lists(bytes, dir.path());
    qvl_ctx* ctx = lists.ctx;
    const std::vector<qvl_display_list*>& pages = lists.pages;
    if (int(pages.size()) < kPages) return state.SkipWithError("fewer pages than written");

    std::vector<double> cold, warm, xdv;
    for (auto _ : state) {
        for (int round = 0; round < 7; round++) {
            double c = 0, w = 0;
            if (!ours(ctx, pages, &c, &w)) return state.SkipWithError("a page was not written with its figures");
            cold.push_back(c);
            warm.push_back(w);
            bool ok = false;
            xdv.push_back(xdvbench::xdvipdfmx_ms(dir.path(), int(pages.size()), &ok));
            if (!ok) return state.SkipWithError("xdvipdfmx failed");
        }
    }
    std::printf("%zu pages, two PDF figures each\n", pages.size());
    print_per_page("ours, cold", cold);
    print_per_page("ours, warm", warm);
    print_per_page("xdvipdfmx", xdv);
    std::printf("ratio of medians, warm / cold:              %.3f (target <= 0.3)\n", median(warm) / median(cold));
    std::printf("ratio of medians, cold / xdvipdfmx page:    %.3f (target <= 5)\n", median(cold) / median(xdv));
    state.counters["warm_cold_ratio"] = median(warm) / median(cold);
    state.counters["cold_xdvipdfmx_ratio"] = median(cold) / median(xdv);
}
BENCHMARK(BM_FigurePages)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
