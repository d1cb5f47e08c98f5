// The engine's command line per route.
#include <gtest/gtest.h>

#include "passloop.h"
#include "qvtest/support.h"

using namespace vornd::auth;
namespace fs = std::filesystem;

namespace {

// Keeps the config, kill switch and progress callback alive for as long as the JobCtx built from
// them is in use. A second make overwrites cfg, so the tests finish with one JobCtx before asking
// for the next.
struct Ctx {
    qvtest::TempDir dir;
    std::optional<AuthConfig> cfg;
    KillSwitch kill;
    Progress progress = [](const std::string&) {};

    JobCtx make(const std::string& root, EngineKind kind, int mode, const std::string& rel) {
        // Both overrides end when make returns, before pass_command runs, so the config must have
        // taken the engine's path by then.
        qvtest::ScopedEnv a("VORN_AUTH_PDFLATEX", "/bin/true");
        qvtest::ScopedEnv b("VORN_AUTH_XELATEX", "/bin/true");
        auto c = AuthConfig::new_with_engine(dir.path(), dir / "b", dir / "t", root, kind);
        EXPECT_TRUE(c);
        cfg = std::move(c).value();
        JobCtx ctx{*cfg, mode,     route_of(mode), engine_of(*cfg, mode),
                   kill, progress, std::nullopt,   vornd::Clock::system(),
                   {},   {}};
        // A fixed name instead of the temporary folder lets a test compare the whole argument list
        // exactly.
        ctx.B = "/build";
        ctx.rel = rel;
        ctx.job = cfg->base();
        return ctx;
    }
};

TEST(PassCommand, XdvRouteAtTheTop) {
    Ctx c;
    auto [prog, args] = pass_command(c.make("paper.tex", EngineKind::Xelatex, 2, ""));
    EXPECT_EQ(prog, fs::path("/bin/true"));
    EXPECT_EQ(args,
              (std::vector<std::string>{"-no-pdf", "-shell-restricted", "-interaction=nonstopmode", "-file-line-error",
                                        "-synctex=1", "-output-directory=/build", "paper.tex"}));
}

TEST(PassCommand, SubfolderRootAndDashNamesGetDotSlash) {
    Ctx c;
    EXPECT_EQ(pass_command(c.make("chapters/main.tex", EngineKind::Xelatex, 2, "chapters")).second.back(),
              "./main.tex");
    // A bare -x.tex would be read as an option; the leading ./ makes it a file name.
    EXPECT_EQ(pass_command(c.make("-x.tex", EngineKind::Xelatex, 2, "")).second.back(), "./-x.tex");
}

TEST(PassCommand, NativePdflatexPinsTheTrailerId) {
    Ctx c;
    auto args = pass_command(c.make("paper.tex", EngineKind::Pdflatex, 4, "")).second;
    ASSERT_GE(args.size(), 2u);
    // The last argument is TeX code that expands \jobname before \input opens paper.tex, so the
    // name has to come from the command line.
    EXPECT_EQ(args[args.size() - 2], "-jobname=paper");
    EXPECT_EQ(args.back(),
              "\\ifx\\pdftrailerid\\undefined\\else\\pdfsuppressptexinfo=-1 "
              "\\pdftrailerid{\\pdfcreationdate:\\jobname}\\fi\\input{paper.tex}");
}

TEST(PassCommand, DviRouteOfPdflatexAsksForDvi) {
    Ctx c;
    auto args = pass_command(c.make("main.tex", EngineKind::Pdflatex, 0, "")).second;
    EXPECT_EQ(args.size(), 8u);
    EXPECT_NE(std::find(args.begin(), args.end(), "-output-format=dvi"), args.end());
    // Only the tail is compared, which leaves open what code comes before \input.
    EXPECT_TRUE(args.back().ends_with("\\input{main.tex}"));
}

}  // namespace
