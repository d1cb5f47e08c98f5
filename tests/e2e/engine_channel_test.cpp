// The preview driver and the real engine program over the engine channel: the
// engine takes the channel from QUARVELLE_FD, completes the handshake and, while its
// entry is not built, stops with HALT, which the driver reports as a halted run.
#include <gtest/gtest.h>

#include "driver_session.h"
#include "qvtest/support.h"

namespace {

namespace fs = std::filesystem;

TEST(EngineChannel, DriverHearsTheEngineHalt) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    qvtest::TempDir dir;
    dir.write("doc.tex", "\\documentclass{article}\\begin{document}x\\end{document}\n");
    // The driver starts the quarvelle-xetex beside it: the one built with it.
    auto r = drivertest::run_session(qvtest::program("quarvelle-headless"), {"doc.tex"}, "", dir.path(),
                                     "(typeset-done");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("(typeset-done 1 0 halted \"the engine program is not built yet\")"), std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.err.find("quarvelle: handshake success"), std::string::npos) << r.err;
}

TEST(EngineChannel, QuarvelleFlagWithoutAChannelIsRefused) {
    for (const char* value : {"", "0", "12x", "-3"}) {
        SCOPED_TRACE(value);
        auto r = qvtest::run({qvtest::program("quarvelle-xetex").string(), "-quarvelle", "doc.tex"},
                             {.timeout = std::chrono::seconds(20), .env = {{"QUARVELLE_FD", value}}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Flag -quarvelle is for internal use only.\n");
    }
}

}  // namespace
