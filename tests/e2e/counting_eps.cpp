/*
 * Builds slow EPS figures and a document that holds them, and judges page events by their pixels.
 * The calibration converts the same generated figure at two loop lengths and extrapolates a turn
 * count, which a caller can pass back to the generator. The page check relies on the figure's 100
 * by 50 box and on a letter page.
 */
#include "counting_eps.h"

#include <sys/resource.h>

#include <algorithm>

#include "qvtest/image_compare.h"
#include "qvtest/support.h"

namespace e2e {

namespace fs = std::filesystem;

std::string counting_eps(long turns) {
    return "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 100 50\n0 1 1 " + std::to_string(turns) +
           " { pop } for\n0 0 100 50 rectfill\nshowpage\n";
}

namespace {

// Counts user and system time of children already waited for, so a reading is complete only after
// the run has returned.
double children_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

}  // namespace

long counting_turns(double seconds) {
    qvtest::TempDir dir("counting-eps-calibrate");
    // The processor time of one conversion: Ghostscript is this process's child, waited
    // for here, so its time is what the children's time grew by.
    auto timed = [&](long turns) {
        dir.write("probe.eps", counting_eps(turns));
        const double before = children_cpu_seconds();
        auto r = qvtest::run({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-dEPSCrop", "-o",
                              (dir / "probe.pdf").string(), (dir / "probe.eps").string()});
        return r.ok() ? children_cpu_seconds() - before : -1.0;
    };
    constexpr long kShort = 10'000'000, kLong = 60'000'000;
    const double t_short = timed(kShort), t_long = timed(kLong);
    // A failed run gives -1; equal times would divide by zero below.
    if (t_short < 0 || t_long <= t_short) return 0;
    const double per_second = (kLong - kShort) / (t_long - t_short);
    // With 1.5 s and 6.5 s measured, the rate is 10 million turns a second, so 4 s gives 35
    // million. The floor of 1 keeps 0 for failure.
    return std::max(1L, kShort + static_cast<long>(per_second * (seconds - t_short)));
}

std::string counting_figures_document(const std::string& tag, const std::vector<std::string>& figures) {
    std::string body;
    for (std::size_t i = 0; i < figures.size(); i++)
        body += "\\includegraphics{" + figures[i] + "}" + (i % 4 == 3 ? "\\par\\noindent " : "\\hspace{10pt}");
    return "\\documentclass{article}\n\\usepackage[margin=20pt]{geometry}\n\\usepackage{graphicx}\n"
           "\\pagestyle{empty}\\begin{document}\\noindent " +
           tag + "\\par\\noindent " + body + "\n\\end{document}\n";
}

namespace {

bool shows_figures(const fs::path& png, int count) {
    const qvtest::RgbImage img = qvtest::read_png(png);
    if (img.empty()) return false;
    long dark = 0;
    for (int y = 0; y < img.height; y++)
        for (int x = 0; x < img.width; x++) dark += img.at(x, y)[0] < 128;
    const double share = double(dark) / (double(img.width) * img.height);
    // A share of the pixels holds at any raster resolution: eight figures need about 7.4% dark.
    return share >= 0.9 * count * 100.0 * 50.0 / (612.0 * 792.0);
}

}  // namespace

bool page_shows_figures(const nlohmann::json& ev, int count) {
    return ev.value("ev", "") == "page" && ev.value("kind", "") == "raster" && ev.value("page", -1) == 0 &&
           shows_figures(ev.value("raster_path", ""), count);
}

}  // namespace e2e
