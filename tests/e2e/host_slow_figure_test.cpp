// A figure that Ghostscript takes longer to convert than the 5 s the daemon gives a
// silent preview, yet well inside the conversion's bound, in a host editor's session:
// the driver tells the conversion as it goes, so a fast compile waiting on it is
// answered ok with the page that shows the figure, not fast:timeout with the figure
// coming later; so is the next edit, which brings a figure of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "e2e_project.h"
#include "spinning_eps.h"

namespace {

using namespace e2e;

TEST(HostSlowFigure, AFastCompileWaitsForAFigureThatConvertsForSeconds) {
    for (const char* tool : {"xelatex", "gs"})
        if (!qvtest::reference_available(tool)) return;
    // 6.5 s of processor time: past the daemon's 5 s even on an idle machine (a
    // conversion takes at least the processor time it uses), with room under the 10 s
    // bound for Ghostscript's start and end.
    constexpr long kFigureMs = 6500;
    // The authoritative side, which this is not about, has its passes cut after a second
    // so that its own Ghostscript does not share the machine with the preview's.
    Project p("slow-figure", {{"VORN_PASS_TIMEOUT_SECS", "1"}});
    ASSERT_EQ(p.open().value("ok", false), true);
    ASSERT_EQ(p.view(0, 0).value("ok", false), true);  // the page is sent as it comes
    // A started preview first: a cold one is silent for reasons of its own.
    ASSERT_EQ(p.stage({{"main.tex", spinning_figures_document("warm", {})}}).value("ok", false), true);
    const json warm = p.first_compile();
    ASSERT_EQ(warm.value("fast_status", ""), "ok") << warm.dump() << p.host().stderr_text();

    for (int edit = 1; edit <= 2; edit++) {
        SCOPED_TRACE("edit " + std::to_string(edit));
        const std::string figure = "fig" + std::to_string(edit) + ".eps";
        ASSERT_EQ(p.stage({{"main.tex", spinning_figures_document("edit " + std::to_string(edit), {figure})},
                           {figure, spinning_eps(kFigureMs + edit)}})
                      .value("ok", false),
                  true);
        const json done = p.compile("fast");
        std::printf("[ figure   ] edit %d: %s\n", edit, done.dump().c_str());
        EXPECT_EQ(done.value("fast_status", ""), "ok") << done.dump() << p.host().stderr_text();
        EXPECT_GT(done.value("fast_ms", 0), 5000) << "the conversion was not longer than the daemon's patience";
        EXPECT_TRUE(std::any_of(p.last_pages().begin(), p.last_pages().end(), [](const json& ev) {
            return page_shows_figures(ev, 1);
        })) << "no page with the figure among the compile's pages";
    }
    EXPECT_EQ(p.close(), 0) << p.host().stderr_text();
}

}  // namespace
