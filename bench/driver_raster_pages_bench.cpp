// Whole documents rasterised page by page in one process, at 110 and 300 dpi: a
// 30-page xelatex document (text, math, colour, rules; its XDV made at run time)
// through the DVI index into display lists, drawn by the page device onto a white
// pixmap, then encoded as PNG, against `pdftoppm -png -r DPI` over the whole of
// xdvipdfmx's PDF of the same XDV. Drawing and PNG encoding are timed apart; the
// ratio compares our drawing plus encoding per page with pdftoppm's time per page
// (target: at most 1.0). Rounds are interleaved; min/median/max of both sides.
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.h"
#include "bl_device.h"
#include "display_list.h"
#include "dvi_hooks.h"
#include "incdvi.h"
#include "pictures.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kPages = 30;

std::string document() {
    std::string tex =
        "\\documentclass{article}\\usepackage{xcolor,amsmath}\\usepackage[margin=2.5cm]{geometry}"
        "\\begin{document}\n";
    for (int i = 0; i < kPages; i++) {
        tex += "\\section{Section " + std::to_string(i) + "}\n";
        for (int j = 0; j < 5; j++)
            tex +=
                "Some text with $a^2+b^2=c^2$, \\emph{emphasis}, \\textcolor{blue}{colour} and \\textbf{bold}. "
                "The quick brown fox jumps over the lazy dog again and again, filling the lines of this "
                "paragraph as an ordinary document does; "
                "$\\int_0^1 f(x)\\,dx = \\sum_{i=1}^n x_i$ and \\texttt{typewriter words}.\\par\n";
        tex +=
            "\\begin{equation} \\frac{\\partial u}{\\partial t} = \\alpha \\nabla^2 u + \\sqrt{\\beta} "
            "\\end{equation}\n\\noindent\\rule{\\linewidth}{0.4pt}\\newpage\n";
    }
    return tex + "\\end{document}\n";
}

struct Times {
    double draw_ms = 0, encode_ms = 0;
};

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// Every page drawn at `dpi` and written as PNG into `out`.
Times ours(const std::vector<unsigned char>& bytes, const std::string& dir, const std::string& out, double dpi) {
    Times t;
    qvl_ctx* ctx = qvl_new_ctx();
    dvi_hooks hooks = dvi_texlive_hooks(ctx, dir.c_str());
    qvl_buffer* buf = qvl_buffer_new_from_copied_data(ctx, bytes.data(), bytes.size());
    incdvi* d = incdvi_new(ctx, &hooks);
    dvi_free_hooks(ctx, &hooks);
    incdvi_update(ctx, d, buf);
    const int pages = incdvi_page_count(d);
    if (pages != kPages) qvbench::fail("the XDV has " + std::to_string(pages) + " pages");
    const float k = float(dpi / 72.0);
    for (int p = 0; p < pages; p++) {
        auto t0 = clock_type::now();
        qvl_display_list* list = incdvi_render_display_list(ctx, d, buf, p, 1.0f);
        const qvl_rect box = qvl_bound_display_list(ctx, list);
        const int w = int(std::ceil(double(box.x1 - box.x0) * k - 0.001));
        const int h = int(std::ceil(double(box.y1 - box.y0) * k - 0.001));
        qvl_pixmap* pm = qvl_new_pixmap(ctx, w, h, 0);
        qvl_clear_pixmap_with_value(ctx, pm, 255);
        const qvl_matrix ctm = {k, 0, 0, k, -box.x0 * k, -box.y0 * k};
        if (!qvl_bl_render_qvl_list(ctx, list, &ctm, w, h, pm->samples, pm->stride, 0, QVL_RECT_MIN, QVL_RECT_MIN,
                                    QVL_RECT_MAX, QVL_RECT_MAX))
            qvbench::fail("page " + std::to_string(p) + " was not drawn");
        t.draw_ms += ms_since(t0);
        t0 = clock_type::now();
        qvl_save_pixmap_as_png(ctx, pm, (out + "/p" + std::to_string(p) + ".png").c_str());
        t.encode_ms += ms_since(t0);
        qvl_drop_pixmap(ctx, pm);
        qvl_drop_display_list(ctx, list);
    }
    incdvi_free(ctx, d);
    qvl_buffer_drop(ctx, buf);
    qvl_drop_ctx(ctx);
    return t;
}

}  // namespace

int main() {
    for (const char* p : {"xelatex", "xdvipdfmx", "pdftoppm"})
        if (!qvtest::find_on_path(p)) qvbench::fail(std::string("needs ") + p + " on PATH");
    qvtest::TempDir dir("rasterpages");
    qvtest::write_file(dir / "bench.tex", document());
    qvbench::timed_run({"xelatex", "-no-pdf", "-interaction=nonstopmode", "bench.tex"}, dir.path());
    qvbench::timed_run({"xdvipdfmx", "-q", "-o", "bench.pdf", "bench.xdv"}, dir.path());
    std::ifstream in(dir / "bench.xdv", std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    qvtest::fs::create_directories(dir / "ours");
    qvtest::fs::create_directories(dir / "theirs");

    for (double dpi : {110.0, 300.0}) {
        std::vector<double> draw, encode, both, ref;
        const std::string res = std::to_string(int(dpi));
        for (int round = 0; round < 5; round++) {
            const Times t = ours(bytes, dir.path().string(), (dir / "ours").string(), dpi);
            draw.push_back(t.draw_ms / kPages / 1e3);
            encode.push_back(t.encode_ms / kPages / 1e3);
            both.push_back((t.draw_ms + t.encode_ms) / kPages / 1e3);
            const double s = qvbench::timed_run({"pdftoppm", "-r", res, "-png", "bench.pdf", "theirs/p"}, dir.path());
            ref.push_back(s / kPages);
        }
        if (!qvtest::fs::exists(dir / "ours" / "p29.png")) qvbench::fail("no PNG for the last page");
        const qvbench::Spread d = qvbench::spread(draw), e = qvbench::spread(encode);
        std::printf("%s dpi, %d pages, per page: drawing median %.2f ms, PNG encoding median %.2f ms\n", res.c_str(),
                    kPages, d.median * 1e3, e.median * 1e3);
        qvbench::report("ms per page at " + res + " dpi (drawing + PNG)", "ours", both, "pdftoppm", ref);
    }
    return 0;
}
