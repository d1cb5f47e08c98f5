// Pictures where this engine's behaviour is its own: a missing file is reported as
// not found, a path with PDF string delimiters is escaped in the image special, a
// size request on a picture of no extent is refused, not divided by.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

// A one-page PDF whose crop box has no width.
std::string flat_pdf() {
    std::string objs[] = {"<< /Type /Catalog /Pages 2 0 R >>",
                          "<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources << >> >>",
                          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /CropBox [10 10 10 90] >>"};
    std::string out = "%PDF-1.4\n";
    std::string xref = "xref\n0 4\n0000000000 65535 f \n";
    for (int i = 0; i < 3; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", out.size());
        xref += line;
        out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    size_t at = out.size();
    return out + xref + "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
}

struct Outcome {
    std::string log, xdv;
};

Outcome run_document(const std::string& tex) {
    qvtest::TempDir dir("qx-pictures");
    dir.write("doc.tex", "\\scrollmode\\catcode`\\{=1 \\catcode`\\}=2\n" + tex + "\n\\end\n");
    const fs::path png = qvtest::source_dir() / "engine/tests/output/documents/pictures.files/fig.png";
    fs::copy_file(png, dir / "fig.png");
    fs::copy_file(png, dir / "a(b)\\c.png");
    dir.write("flat.pdf", flat_pdf());
    qvtest::RunOptions opt;
    opt.cwd = dir.path();
    qvtest::RunResult r = qvtest::run({qvtest::program("qx-initex").string(), "doc.tex"}, opt);
    EXPECT_EQ(r.err.find("not implemented:"), std::string::npos) << r.err;
    Outcome out;
    if (fs::exists(dir / "doc.log")) out.log = qvtest::read_file(dir / "doc.log");
    if (fs::exists(dir / "doc.xdv")) out.xdv = qvtest::read_file(dir / "doc.xdv");
    return out;
}

TEST(Pictures, AMissingFileIsReportedAsNotFound) {
    Outcome r = run_document("\\shipout\\hbox{\\XeTeXpicfile nosuch.png \\XeTeXpdffile nosuch.pdf page 2 }");
    EXPECT_NE(r.log.find("! Unable to load picture or PDF file 'nosuch.png'."), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("! Unable to load picture or PDF file 'nosuch.pdf'."), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("The requested image couldn't be read because\nthe file was not found."), std::string::npos);
    EXPECT_EQ(r.xdv.find("pdf:image"), std::string::npos);
}

TEST(Pictures, PathDelimitersAreEscapedInTheSpecial) {
    Outcome r = run_document("\\shipout\\hbox{\\XeTeXpicfile \"a(b)\\string\\c.png\" }");
    EXPECT_NE(r.xdv.find("page 0 (a\\(b\\)\\\\c.png)"), std::string::npos) << r.log;
}

TEST(Pictures, ASizeRequestOnAFlatPictureIsRefused) {
    Outcome r = run_document("\\shipout\\hbox{\\XeTeXpdffile flat.pdf width 20pt \\XeTeXpdffile flat.pdf height 5pt }");
    EXPECT_NE(r.log.find("! Improper image size (20.0pt) will be ignored."), std::string::npos) << r.log;
    // The height request can be met: the picture is 80pt high.
    EXPECT_EQ(r.log.find("! Improper image size (5.0pt)"), std::string::npos) << r.log;
    EXPECT_NE(r.xdv.find("pdf:image matrix 1.0 0.0 0.0 1.0"), std::string::npos);
}

}  // namespace
