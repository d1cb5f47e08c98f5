// The whole fast road with the real programs: vornd serve starts quarvelle-headless,
// which typesets a one-page article; the page file it writes has the pixel size
// pdftoppm gives at the same resolution for the document TeX Live's xelatex and
// xdvipdfmx make.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "driver_session.h"
#include "qvtest/support.h"

using namespace qvtest;
using json = nlohmann::json;

namespace {

constexpr const char* kArticle = "\\documentclass{article}\n\\begin{document}\nHello, world.\n\\end{document}\n";

// The pixel size of page 1 of `pdf` rendered by pdftoppm at `dpi`.
std::pair<int, int> pdftoppm_size(const fs::path& pdf, int dpi, const fs::path& dir) {
    auto r = run({"pdftoppm", "-r", std::to_string(dpi), "-f", "1", "-l", "1", "-png", pdf.string(),
                  (dir / "ref").string()});
    EXPECT_TRUE(r.ok()) << r.err;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".png" || e.path().filename().string().rfind("ref", 0) != 0) continue;
        std::ifstream in(e.path(), std::ios::binary);
        unsigned char h[24] = {};
        in.read(reinterpret_cast<char*>(h), sizeof h);
        auto be = [&](int at) { return (h[at] << 24) | (h[at + 1] << 16) | (h[at + 2] << 8) | h[at + 3]; };
        return {be(16), be(20)};
    }
    return {0, 0};
}

TEST(FastRoad, AOnePageArticleHasThePixelSizeOfTheReferencePdf) {
    for (const char* tool : {"xelatex", "xdvipdfmx", "pdftoppm"}) QVTEST_REQUIRE_PROGRAM(tool);
    TempDir dir("fast-road");
    const std::string op_lines =
        std::string(R"({"op":"open","op_id":"o","project_id":"p","root":"main.tex"})") + "\n" +
        json{{"op", "stage"}, {"op_id", "s"}, {"files", json::array({{{"path", "main.tex"}, {"text", kArticle}}})}}
            .dump() +
        "\n" + R"({"op":"view","op_id":"v","first":0,"last":0})" + "\n" +
        R"({"op":"compile","op_id":"c","edit_id":"e1","wait":"fast"})" + "\n";
    auto session = drivertest::run_script(program("vornd"),
                                          {"serve", "--state-dir", (dir.path() / "state").string(), "--quarvelle",
                                           program("quarvelle-headless").string()},
                                          {{"", op_lines}, {"\"fast_status\"", ""}}, dir.path(), 60);
    ASSERT_TRUE(session.saw_until) << "no answer to the compile\n" << session.out << session.err;
    std::optional<json> done, page;
    std::istringstream lines(session.out);
    for (std::string l; std::getline(lines, l);) {
        json e = json::parse(l, nullptr, false);
        if (e.is_discarded()) continue;
        if (e.value("ev", "") == "done" && e.value("op_id", "") == "c") done = e;
        if (e.value("ev", "") == "page" && e.value("page", -1) == 0 && e.value("kind", "") == "raster") page = e;
    }
    ASSERT_TRUE(done) << session.out;
    // A preview that fails is the failure this test is for, never a reason to skip it.
    ASSERT_EQ((*done)["fast_status"], "ok") << done->dump() << "\n" << session.err;
    ASSERT_TRUE(page) << "no page event for page 0:\n" << session.out;

    TempDir ref("fast-road-ref");
    ref.write("main.tex", kArticle);
    auto tex = run({"xelatex", "-no-pdf", "-interaction=nonstopmode", "main.tex"}, {.cwd = ref.path()});
    ASSERT_TRUE(tex.ok()) << tex.out;
    auto pdf = run({"xdvipdfmx", "-o", "main.pdf", "main.xdv"}, {.cwd = ref.path()});
    ASSERT_TRUE(pdf.ok()) << pdf.err;
    auto [w, h] = pdftoppm_size(ref.path() / "main.pdf", 110, ref.path());
    EXPECT_EQ((*page)["width"], w);
    EXPECT_EQ((*page)["height"], h);
    EXPECT_EQ((*page)["dpi"], 110.0);
}

}  // namespace
