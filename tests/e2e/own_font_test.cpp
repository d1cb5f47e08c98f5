// A project's own METAFONT font, with the real daemon and TeX Live: the document names
// `myfont`, whose program `myfont.mf` lies beside it, and its first pass has TeX Live's
// mktextfm make the font, whose .tfm and .pk land in the engine's working folder, beside
// the document. As xelatex -no-pdf and xdvipdfmx run in the project's folder do, the
// project's very first job is ok with the font's glyph in its PDF, on every route whose
// engine makes such a font, and so is the job after an edit. A job whose later pass is
// stopped gives back the font it made, and the build folder keeps no link to it.
#include <gtest/gtest.h>

#include <string>

#include "e2e_project.h"

namespace {

using namespace e2e;

// One character, a filled box: METAFONT makes it in a few milliseconds.
const char* const kFont =
    "mode_setup;\nfont_size 10pt#;\n"
    "beginchar(\"A\", 8pt#, 8pt#, 0);\nfill unitsquare xscaled w yscaled h;\nendchar;\nend\n";

// The document sets the font's one glyph among its words; with `spill`, a pass that finds
// the mark the first one left in the .aux writes without end.
std::string document(const std::string& words, bool spill = false) {
    std::string tex = "\\documentclass{article}\n\\font\\myf=myfont\n";
    if (spill)
        tex +=
            "\\newwrite\\out\n\\makeatletter\n"
            "\\AtBeginDocument{\\immediate\\write\\@auxout{\\gdef\\string\\secondpass{}}}\n\\makeatother\n";
    tex += "\\begin{document}\n" + words + " {\\myf A} end.\n";
    if (spill)
        tex +=
            "\\ifdefined\\secondpass\\immediate\\openout\\out=\\jobname.dat\n"
            "\\loop\\immediate\\write\\out{A line the document writes again and again.}\\iftrue\\repeat\\fi\n";
    return tex + "\\end{document}\n";
}

// What is wrong with a job's answer and its PDF, "" when nothing: ok, on its own route
// (the DVI route sends a job whose conversion failed to the native route, whose engine
// finds the font itself), and the PDF holding the font, a Type 3 font of its bitmaps (the
// document's words are in Latin Modern or Computer Modern, no Type 3 font).
std::string wrong_of(const json& done, const std::string& step) {
    if (!done.value("ok", false)) return step + ": the job answered " + done.dump().substr(0, 800) + "\n";
    if (done.value("engine_mode", "") == "native") return step + ": the job went to the native route\n";
    const std::string fonts = qvtest::run({"pdffonts", done.value("pdf_path", "")}).out;
    if (fonts.find("Type 3") == std::string::npos) return step + ": the PDF lacks the font:\n" + fonts;
    return "";
}

struct Route {
    const char* name;
    const char* engine;
    std::string root;
    std::map<std::string, std::string> env;
};

const Route kRoutes[] = {
    {"the XDV route", "xelatex", "main.tex", {}},
    {"the XDV route, its root in a folder", "xelatex", "paper/main.tex", {}},
    {"the DVI route", "pdflatex", "main.tex", {{"VORND_PDFLATEX_DVI", "1"}}},
};

std::string folder_of(const std::string& root) {
    return root.find('/') == std::string::npos ? "" : root.substr(0, root.rfind('/') + 1);
}

json open_project(Project& p, const Route& route) {
    return p.op({{"op", "open"}, {"project_id", "e2e"}, {"root", route.root}, {"engine", route.engine}}, 60s);
}

TEST(OwnFont, TheFirstJobOfAProjectWithItsOwnMetafontFontIsOkWithTheFont) {
    for (const char* tool : {"xelatex", "xdvipdfmx", "pdflatex", "dvipdfmx", "mktextfm", "mf", "pdffonts"})
        QVTEST_REQUIRE_PROGRAM(tool);
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        auto env = route.env;
        env.emplace("VORND_DISABLE_FAST", "1");
        Project p("own-font", env);
        ASSERT_EQ(open_project(p, route).value("ok", false), true);
        const std::string dir = folder_of(route.root);
        ASSERT_EQ(p.stage({{route.root, document("The first.")}, {dir + "myfont.mf", kFont}}).value("ok", false), true);
        std::string wrong = wrong_of(p.compile("auth", 240s), "the first job");
        ASSERT_EQ(p.stage({{route.root, document("The edited one.")}}).value("ok", false), true);
        wrong += wrong_of(p.compile("auth", 240s), "the job after an edit");
        EXPECT_EQ(wrong, "") << p.host().stderr_text().substr(0, 4000);
        EXPECT_EQ(p.close(), 0);
    }
}

// The font the first pass made is the job's writing: the job whose second pass is
// stopped at the bound takes it back, and the build folder keeps no name of it.
TEST(OwnFont, AJobStoppedAfterItMadeTheFontGivesTheFontBack) {
    for (const char* tool : {"xelatex", "xdvipdfmx", "pdflatex", "dvipdfmx", "mktextfm", "mf"})
        QVTEST_REQUIRE_PROGRAM(tool);
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(route.name);
        auto env = route.env;
        env.emplace("VORND_DISABLE_FAST", "1");
        env.emplace("VORN_AUTH_WRITE_BOUND", std::to_string(std::uint64_t{16} << 20));
        Project p("own-font-back", env);
        ASSERT_EQ(open_project(p, route).value("ok", false), true);
        const std::string dir = folder_of(route.root);
        ASSERT_EQ(
            p.stage({{route.root, document("The spilling one.", true)}, {dir + "myfont.mf", kFont}}).value("ok", false),
            true);
        const json done = p.compile("auth", 240s);
        EXPECT_EQ(code_of(done), "limit:file_size") << done.dump();
        const fs::path mirror = p.state_dir() / "e2e" / "mirror";
        std::string left;
        // The mirror holds the build folder (.vornd/build.tmp) and the engine's working folder.
        for (const std::string& e : entries_below(mirror))
            if (fs::path(e).filename().string().starts_with("myfont.") && !e.ends_with(".mf")) left += e + "\n";
        EXPECT_EQ(left, "") << p.host().stderr_text().substr(0, 4000);
        EXPECT_EQ(p.close(), 0);
    }
}

}  // namespace
