// The preview driver and the real engine over the engine channel. The engine program
// takes the channel from QUARVELLE_FD, completes the handshake and, while its entry
// is not built, stops with HALT, which the driver reports as a halted run. The
// engine's macro level runs under the real driver through qx-initex -quarvelle put in
// the engine's place: the log the driver holds is the log of a standalone run.
#include <gtest/gtest.h>

#include <string>

#include "driver_session.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

// The driver starts the engine, which bakes its preview format into the cache (a
// folder of the test's own here) before the handshake, then runs the document until it
// ends or reaches a procedure that is not built yet.
TEST(EngineChannel, DriverRunsALatexDocumentToItsEnd) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    qvtest::TempDir dir;
    qvtest::ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").string());
    dir.write("doc.tex", "\\documentclass{article}\\begin{document}x\\end{document}\n");
    // The driver starts the quarvelle-xetex beside it: the one built with it. Baking the
    // format takes seconds, and on a loaded machine longer than a session's usual 20 s.
    auto r = drivertest::run_script(qvtest::program("quarvelle-headless"), {"-texlive", "doc.tex"},
                                    {{"(typeset-done", ""}}, dir.path(), 180);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // One page, and a run that ended as TeX ends it.
    EXPECT_NE(r.out.find("(typeset-done 1 1 ok)"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("quarvelle: handshake success"), std::string::npos) << r.err;
}

TEST(EngineChannel, RealDriverHoldsTheLogOfAStandaloneRun) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    qvtest::TempDir dir;
    dir.write("doc.tex",
              "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6\n"
              "\\message{hello}\n\\input chap\n"
              "\\immediate\\openout3=notes.tex \\immediate\\write3{\\noexpand\\def\\noexpand\\n{noted}}"
              "\\immediate\\closeout3\n"
              "\\input notes\n\\immediate\\write-1{after \\b, \\n}\n\\undefined\n\\end\n");
    dir.write("chap.tex", "\\def\\b{one}\n\\message{chap \\b}\n");
    fs::create_directories(dir / "bin");
    fs::copy_file(qvtest::program("quarvelle-headless"), dir / "bin" / "quarvelle-headless");
    fs::copy_file(qvtest::program("qx-initex"), dir / "bin" / "quarvelle-xetex");
    auto r = drivertest::run_session(dir / "bin" / "quarvelle-headless", {"doc.tex"}, "", dir.path(), "(typeset-done");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("(typeset-done 1 0 ok)"), std::string::npos) << r.out;
    std::string driver_log = drivertest::appended(r.out, "log");

    qvtest::TempDir alone;
    alone.write("doc.tex", qvtest::read_file(dir / "doc.tex"));
    alone.write("chap.tex", qvtest::read_file(dir / "chap.tex"));
    auto s = qvtest::run({qvtest::program("qx-initex").string(), "doc.tex"},
                         {.timeout = std::chrono::seconds(60), .cwd = alone.path()});
    EXPECT_EQ(s.exit_code, 1) << "the undefined control sequence";
    EXPECT_EQ(driver_log, qvtest::read_file(alone / "doc.log"));
    EXPECT_NE(driver_log.find("after one, noted"), std::string::npos) << driver_log;
    EXPECT_EQ(drivertest::appended(r.out, "out"), s.out);
}

// The format is made ready before the channel is looked at: the refusal follows the
// distribution's line (and the bake, the first time).
TEST(EngineChannel, QuarvelleFlagWithoutAChannelIsRefused) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    qvtest::TempDir dir;
    for (const char* value : {"", "0", "12x", "-3"}) {
        SCOPED_TRACE(value);
        auto r = qvtest::run({qvtest::program("quarvelle-xetex").string(), "-quarvelle", "doc.tex"},
                             {.timeout = std::chrono::seconds(120),
                              .env = {{"QUARVELLE_FD", value}, {"XDG_CACHE_HOME", (dir / "cache").string()}}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("Using TeXlive.\n"), std::string::npos) << r.err;
        const std::string refusal = "Flag -quarvelle is for internal use only.\n";
        ASSERT_GE(r.err.size(), refusal.size());
        EXPECT_EQ(r.err.substr(r.err.size() - refusal.size()), refusal) << r.err;
    }
}

}  // namespace
