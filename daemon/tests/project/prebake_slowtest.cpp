// A real prebake with the built preview engine: a cold bake into an empty format cache
// gives the preview format, and a second run finds it ready under the same path.
#include <gtest/gtest.h>

#include "prebake.h"
#include "qvtest/support.h"

namespace fs = std::filesystem;
using namespace vornd;

TEST(PrebakeReal, ColdThenWarm) {
    const fs::path driver = qvtest::program("quarvelle-headless");
    ASSERT_TRUE(fs::exists(driver)) << driver;
    ASSERT_TRUE(fs::exists(qvtest::program("quarvelle-xetex")));
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    qvtest::TempDir tmp("prebake-real");
    qvtest::ScopedEnv cache("XDG_CACHE_HOME", (tmp / "cache").string());
    qvtest::ScopedEnv tmpdir("TMPDIR", tmp.path().string());

    PrebakeReport cold = prebake::run(driver, false);
    ASSERT_TRUE(cold.ok) << cold.report.dump();
    EXPECT_EQ(cold.report["format"], "preview") << cold.report.dump();
    const std::string path = cold.report["path"];
    EXPECT_EQ(path.rfind((tmp / "cache").string(), 0), 0u) << path;
    EXPECT_TRUE(fs::is_regular_file(path));

    PrebakeReport warm = prebake::run(driver, true);
    ASSERT_TRUE(warm.ok) << warm.report.dump();
    EXPECT_EQ(warm.report["path"], path);
    EXPECT_LT(warm.report["ms"].get<long>(), cold.report["ms"].get<long>());
    for (const auto& e : fs::directory_iterator(tmp.path()))
        EXPECT_NE(e.path().filename().string().rfind("vornd-prebake-", 0), 0u) << "working folder left: " << e.path();
}
