// The pass loop's rerun decision on its own, without TeX: a log that asks for a rerun
// after every pass ends the loop at the cap, counted from the last restart.
#include <gtest/gtest.h>

#include <string>

#include "config.h"
#include "job.h"
#include "killswitch.h"
#include "logtext.h"
#include "phases.h"
#include "qvtest/support.h"

namespace vornd::auth {
namespace {

TEST(RerunDecision, ALogThatAlwaysAsksForARerunEndsAtTheCap) {
    struct Case {
        bool last_failed;
        std::uint32_t restart_base;
        std::uint32_t ends_after;  // the pass at which the loop ends
    };
    // The defaults: 5 repeats, 3 more while the passes are clean.
    for (const Case& c : {Case{false, 0, 8}, Case{true, 0, 5}, Case{false, 2, 10}, Case{true, 1, 6}}) {
        SCOPED_TRACE(testing::Message() << "failed " << c.last_failed << ", restarted at " << c.restart_base);
        qvtest::TempDir build("rerun-cap");
        const AuthConfig cfg;
        const KillSwitch kill;
        const Progress progress = [](const std::string&) {};
        JobCtx ctx{.cfg = cfg, .kill = kill, .progress = progress};
        ctx.B = build.path();
        ctx.job = "main";
        JobState st;
        st.restart_base = c.restart_base;
        st.last_failed = c.last_failed;
        st.log = logtext::facts_of("LaTeX Warning: Label(s) may have changed. Rerun to get cross-references right.\n");
        Step step;
        for (st.n = c.restart_base + 1; st.n < 100; ++st.n) {
            step = rerun_decision(ctx, st);
            if (step.kind != Step::NextPass) break;
        }
        EXPECT_EQ(st.n, c.ends_after);
        EXPECT_EQ(step.kind, Step::EndLoop);
        EXPECT_EQ(step.end.non_convergence, "cap_exhausted");
        EXPECT_FALSE(step.end.converged);
    }
}

}  // namespace
}  // namespace vornd::auth
