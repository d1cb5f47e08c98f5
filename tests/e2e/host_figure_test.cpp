// A figure whose PostScript never ends, in a host editor's session: the preview
// drops it once its conversion runs out of time and goes on typesetting, so a fast
// compile of the document without it, sent once the figure is dropped, answers ok;
// closing leaves nothing. The conversion is told as it goes, so the compile of the
// document with the figure waits for it and is told the figure was dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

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

    // The figure's conversion holds the preview until it runs out of processor time
    // (10 s): this compile waits for that, to the 120 s cap at most.
    ASSERT_EQ(p.stage({{"main.tex", figure_document(true)}}).value("ok", false), true);
    const json with = p.compile("fast");
    std::printf("[ figure   ] with the figure: %s\n", with.dump().c_str());
    EXPECT_TRUE(with.value("fallback_reason", "") == "fast:figure_dropped" ||
                (with.value("fallback_reason", "") == "fast:timeout" && with.value("fast_ms", 0) >= 120000))
        << with.dump() << "\n"
        << p.host().stderr_text();
    // The next compile is sent once the status names the figure dropped, so that it does
    // not race the conversion's end should the one above have come at the cap.
    auto dropped = [&] {
        const json status = p.op({{"op", "status"}});
        return status.value("quarvelle", json::object()).value("dropped_figures", json::array());
    };
    const auto drop_bound = std::chrono::steady_clock::now() + 60s;
    while (dropped().empty() && std::chrono::steady_clock::now() < drop_bound) std::this_thread::sleep_for(100ms);
    ASSERT_NE(dropped(), json::array()) << "the figure was not dropped within 60 s" << p.host().stderr_text();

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
