// A figure whose PostScript never ends, in a host editor's session: the preview
// drops it once its conversion runs out of time and goes on typesetting, so the
// next fast compile of the document without it answers ok; closing leaves nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "e2e_project.h"

namespace {

using namespace e2e;

TEST(HostFigure, ANeverEndingEpsDoesNotFreezeThePreview) {
    for (const char* tool : {"xelatex", "gs"})
        if (!qvtest::reference_available(tool)) return;
    Project p("eps-loop");
    ASSERT_EQ(p.open().value("ok", false), true);
    ASSERT_EQ(p.stage({{"main.tex", figure_document(false)}, {"loop.eps", kNeverEndingEps}}).value("ok", false), true);
    ASSERT_EQ(p.first_compile().value("fast_status", ""), "ok") << p.host().stderr_text();

    // The figure's conversion holds the preview until it runs out of time: this
    // compile may answer fast:timeout; what matters is the next one.
    ASSERT_EQ(p.stage({{"main.tex", figure_document(true)}}).value("ok", false), true);
    const json with = p.compile("fast");
    std::printf("[ figure   ] with the figure: %s\n", with.dump().c_str());

    ASSERT_EQ(p.stage({{"main.tex", figure_document(false)}}).value("ok", false), true);
    const auto start = std::chrono::steady_clock::now();
    const json without = p.compile("fast", 60s);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(without.value("fast_status", ""), "ok") << without.dump() << p.host().stderr_text();
    std::printf("[ figure   ] without the figure: answered in %lld ms\n", static_cast<long long>(took));

    EXPECT_EQ(p.close(), 0) << p.host().stderr_text();
    EXPECT_EQ(processes_under(p.dir()), std::vector<int>{}) << "processes left after close";
}

}  // namespace
