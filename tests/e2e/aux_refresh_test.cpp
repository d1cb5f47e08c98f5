// A folder that was built before: the host stages main.tex with the main.aux and main.toc
// that TeX Live's xelatex left beside it. The first authoritative build publishes the same
// files, so the preview's rescan changes nothing; the refreshed baseline is announced as
// soon as the driver has acknowledged it, not at the rescan's deadline.
#include <gtest/gtest.h>

#include <cstdio>

#include "e2e_project.h"

namespace {

using namespace e2e;

constexpr const char* kText =
    "\\documentclass{article}\n\\begin{document}\n\\tableofcontents\n\\section{One}\\label{one}\nSee "
    "section~\\ref{two}.\n\\section{Two}\\label{two}\nBack to section~\\ref{one}.\n\\end{document}\n";

int timeouts_counted(Project& p) {
    json st = p.op({{"op", "status"}});
    return st.value("reasons", json::object()).value("fast:timeout", 0);
}

TEST(AuxRefresh, APublishThatChangesNothingForThePreviewIsAnnouncedAtOnce) {
    if (!qvtest::reference_available("xelatex")) return;
    qvtest::TempDir built("e2e-built");
    built.write("main.tex", kText);
    for (int pass = 0; pass < 2; ++pass)
        ASSERT_TRUE(qvtest::run({"xelatex", "-interaction=nonstopmode", "main.tex"}, {.cwd = built.path()}).ok());

    Project p("auxrefresh");
    ASSERT_EQ(p.open().value("ok", false), true);
    ASSERT_EQ(p.stage({{"main.tex", kText},
                       {"main.aux", qvtest::read_file(built / "main.aux")},
                       {"main.toc", qvtest::read_file(built / "main.toc")}})
                  .value("ok", false),
              true);
    json fast = p.first_compile();
    ASSERT_EQ(fast.value("fast_status", ""), "ok") << fast.dump() << p.host().stderr_text();
    const int timeouts = timeouts_counted(p);

    json auth = p.compile("auth");
    ASSERT_TRUE(auth.value("ok", false)) << auth.dump();
    const std::string auth_id = auth.value("auth_id", "");
    // The rescan's deadline is 60 s: a hang guard well below it shows the event did not
    // wait for it.
    auto refreshed = p.until(
        [&](const json& e) { return e.value("ev", "") == "baseline_refreshed" && e.value("auth_id", "") == auth_id; },
        30s);
    ASSERT_TRUE(refreshed) << "no baseline_refreshed within 30 s of the authoritative build\n"
                           << p.host().stderr_text();
    EXPECT_EQ((*refreshed)["aux_changed"], true);
    EXPECT_FALSE(refreshed->contains("reason")) << refreshed->dump();
    ASSERT_TRUE((*refreshed)["rescan_ms"].is_number()) << refreshed->dump();
    std::printf("[ figure   ] baseline_refreshed %s rescan_ms %d\n", auth_id.c_str(),
                (*refreshed)["rescan_ms"].get<int>());
    EXPECT_LT((*refreshed)["rescan_ms"].get<int>(), 30000);
    EXPECT_EQ(timeouts_counted(p), timeouts) << "nothing timed out";
    EXPECT_EQ(p.close(), 0);
}

}  // namespace
