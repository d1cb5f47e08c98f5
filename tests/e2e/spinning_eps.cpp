/*
 * Builds a page of EPS boxes that each cost a set processor time to convert, and judges by a
 * raster's dark pixels whether they were drawn.
 */
#include "spinning_eps.h"

#include <filesystem>

#include "qvtest/image_compare.h"

namespace e2e {

namespace fs = std::filesystem;

std::string spinning_eps(long ms) {
    return "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 100 50\n/spun usertime def\n{ usertime spun sub " +
           std::to_string(ms) + " ge { exit } if } loop\n0 0 100 50 rectfill\nshowpage\n";
}

std::string spinning_figures_document(const std::string& tag, const std::vector<std::string>& figures) {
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
    // One box is 5000 of the page's 484704 square points, about 1.03%, so four figures need a dark
    // share of about 3.7%, whatever the resolution.
    return share >= 0.9 * count * 100.0 * 50.0 / (612.0 * 792.0);
}

}  // namespace

bool page_shows_figures(const nlohmann::json& ev, int count) {
    // The cheap tests come first, so a PNG is read only for a raster of page 0; an absent field
    // takes a default that fails.
    return ev.value("ev", "") == "page" && ev.value("kind", "") == "raster" && ev.value("page", -1) == 0 &&
           shows_figures(ev.value("raster_path", ""), count);
}

}  // namespace e2e
