// The real driver and engine on a TikZ document whose shading the first page
// defines and the third page places again: with only the third page in the
// raster window, it is drawn as xdvipdfmx draws it, and an edit of the shading's
// declaration (which changes the first page's bytes, not the third's) draws the
// third page again with the new colours.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "driver_session.h"
#include "qvtest/image_compare.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

std::string document(const std::string& right_colour) {
    return R"(\documentclass{article}
\usepackage[paperwidth=14cm,paperheight=6cm,margin=0cm]{geometry}
\usepackage{tikz}
\pgfdeclarehorizontalshading{myshade}{100bp}{color(0bp)=(red); color(100bp)=()" +
           right_colour + R"()}
\pagestyle{empty}
\begin{document}
\noindent\begin{tikzpicture}[x=1cm,y=1cm]
\useasboundingbox (0,0) rectangle (14,6);
\shade[shading=myshade] (0.5,0.5) rectangle (3.5,2.5);
\end{tikzpicture}
\newpage
\noindent Nothing drawn here.
\newpage
\noindent\begin{tikzpicture}[x=1cm,y=1cm]
\useasboundingbox (0,0) rectangle (14,6);
\shade[shading=myshade] (5,2) rectangle (9,4);
\end{tikzpicture}
\end{document}
)";
}

// pdftoppm of xdvipdfmx's third page of xelatex's XDV of tex.
qvtest::RgbImage texlive_third_page(const std::string& tex) {
    qvtest::TempDir ref("tikz-edit-ref");
    ref.write("doc.tex", tex);
    const qvtest::RunOptions in_ref{.timeout = std::chrono::seconds(120), .cwd = ref.path()};
    EXPECT_TRUE(qvtest::run({"xelatex", "-no-pdf", "-interaction=nonstopmode", "doc.tex"}, in_ref).ok());
    EXPECT_TRUE(qvtest::run({"xdvipdfmx", "-q", "doc.xdv"}, in_ref).ok());
    EXPECT_TRUE(
        qvtest::run({"pdftoppm", "-r", "110", "-png", "-singlefile", "-f", "3", "-l", "3", "doc.pdf", "ref"}, in_ref)
            .ok());
    return qvtest::read_png(ref / "ref.png");
}

TEST(TikzUnderTheEngine, TheThirdPageFollowsAShadingTheFirstPageDefines) {
    for (const char* p : {"kpsewhich", "xelatex", "xdvipdfmx", "pdftoppm"}) QVTEST_REQUIRE_PROGRAM(p);
    qvtest::TempDir cache("tikz-edit-cache");
    qvtest::ScopedEnv xdg("XDG_CACHE_HOME", (cache / "xdg").string());
    const std::string tex = document("blue"), edited = document("green");
    qvtest::TempDir dir("tikz-edit");
    dir.write("doc.tex", tex);
    fs::create_directory(dir / "r");
    const std::vector<std::string> args = {"-texlive", "--raster-dir", "r", "--raster-dpi", "110", "doc.tex"};
    auto r = drivertest::run_script(
        qvtest::program("quarvelle-headless"), args,
        {{"", "(raster-window 2 2)\n"},
         {"(typeset-done 1 ", "(open-base64 \"doc.tex\" \"" + drivertest::base64(edited) + "\")\n"},
         {"(typeset-done 2 ", ""}},
        dir.path(), 240);
    ASSERT_TRUE(r.saw_until) << r.out << qvtest::read_file(dir / ".driver-stderr");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.find("(page-raster 0 "), std::string::npos) << r.out;  // outside the window
    const fs::path before = dir / "r" / "p2-g1.png", after = dir / "r" / "p2-g2.png";
    ASSERT_TRUE(fs::exists(before)) << r.out;
    ASSERT_TRUE(fs::exists(after)) << r.out;  // its own bytes did not change: its shading did

    for (const auto& [ours, text, name] :
         {std::tuple{before, tex, "tikz-edit-before"}, std::tuple{after, edited, "tikz-edit-after"}}) {
        const qvtest::RgbImage png = qvtest::read_png(ours), theirs = texlive_third_page(text);
        std::printf("[ figures  ] %s: %s\n", name, qvtest::compare_images(png, theirs).describe().c_str());
        EXPECT_EQ(qvtest::check_images(png, theirs, name), "");
    }
    EXPECT_EQ(drivertest::processes_in(dir.path()), std::vector<int>{});
}

}  // namespace
