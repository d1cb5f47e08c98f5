// The job's phases that read a pass's TeX log hold pieces of it, never the whole: a
// document can make its log as long as it likes. Counted as the most memory the test
// process held through operator new while the phases ran, on a 64 MB log.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "alloc_peak.h"
#include "config.h"
#include "job.h"
#include "killswitch.h"
#include "phases.h"
#include "qvtest/support.h"

namespace vornd::auth {
namespace {

// A log of `mb` MB of long lines (TeX's \message output), then an error and the output line.
void write_long_log(const fs::path& p, std::size_t mb) {
    std::ofstream out(p, std::ios::binary);
    out << "This is XeTeX, Version 3.141592653-2.6-0.999996 (TeX Live 2024) (preloaded format=xelatex)\n";
    const std::string filler(9999, 'x');
    for (std::size_t i = 0; i < mb * 100; ++i) out << filler << '\n';
    out << "./main.tex:3: Undefined control sequence.\n"
           "l.3 Hello \\undefinedcommand\n"
           "                          {} world.\n"
           "Output written on main.xdv (1 page, 228 bytes).\n";
}

TEST(LongLog, ThePhasesThatReadItHoldNoCopyOfIt) {
    qvtest::TempDir build("longlog-memory");
    write_long_log(build / "main.log", 64);
    const AuthConfig cfg;
    const KillSwitch kill;
    const Progress progress = [](const std::string&) {};
    JobCtx ctx{.cfg = cfg, .kill = kill, .progress = progress, .clock = Clock::system()};
    ctx.start = ctx.clock->now();
    ctx.B = ctx.R = ctx.P = build.path();
    ctx.job = "main";
    ctx.engine = "xelatex";
    JobState st;
    st.n = 1;
    ToolRun failed;
    failed.exit_code = 1;

    alloc_peak::mark();
    const Step step = analyse_pass(ctx, st, failed);
    const std::size_t analysis = alloc_peak::since_mark();
    EXPECT_LT(analysis, std::size_t{8} << 20) << "bytes at the peak of the pass's analysis";
    ASSERT_EQ(step.kind, Step::Go);
    alloc_peak::mark();
    auto outcome = after_loop(ctx, st, LoopEnd{});
    const std::size_t verdict = alloc_peak::since_mark();
    EXPECT_LT(verdict, std::size_t{8} << 20) << "bytes at the peak of the verdict";

    ASSERT_TRUE(outcome);
    const std::vector<TexError> errors{{"Undefined control sequence.", "./main.tex", 3, true}};
    EXPECT_EQ(st.log.errors, errors);
    EXPECT_EQ(st.log.xdv_pages, 1u);
    EXPECT_EQ(outcome->errors, errors);
    EXPECT_EQ(outcome->reason, reasons::Reason(reasons::Kind::AuthLatexError));
}

}  // namespace
}  // namespace vornd::auth
