// The daemon ends a session with exit status 0 however the host ends it (its input
// closed, a close op, SIGTERM), and never by a signal, while threads of its own are
// still busy logging: here the readers of a preview driver that prints thousands of
// warnings, behind a host that reads the daemon's standard error slowly.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>

#include "e2e_project.h"

namespace {

using namespace e2e;

// A page naming 4,000 EPS figures that do not exist: the preview warns of every one.
// `word` makes an edit.
std::string warning_document(const std::string& word) {
    return "\\documentclass{article}\n"
           "\\newcount\\n\n"
           "\\begin{document}\n" +
           word +
           "\n\\loop\\special{PSfile=m\\the\\n.eps llx=0 lly=0 urx=10 ury=10 angle=30}"
           "\\advance\\n by 1 \\ifnum\\n<4000 \\repeat\n"
           "\\end{document}\n";
}

struct Ending {
    const char* name;
    const char* folder;
    int signal;  // 0: the host closes the daemon's input; -1: a close op
};

TEST(SessionEnd, TheDaemonExitsCleanlyWhileItsDriverFloodsASlowLog) {
    for (const char* tool : {"xelatex", "xdvipdfmx"})
        if (!qvtest::reference_available(tool)) return;
    const Ending endings[] = {
        {"end of input", "end-eof", 0}, {"close op", "end-close", -1}, {"SIGTERM", "end-term", SIGTERM}};
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        Project p(ending.folder, {}, nullptr, qvtest::HostSession::Stderr::SlowPipe);
        ASSERT_EQ(p.open().value("ok", false), true);
        ASSERT_EQ(p.view(0, 0).value("ok", false), true);
        ASSERT_EQ(p.stage({{"main.tex", warning_document("first")}}).value("ok", false), true);
        ASSERT_TRUE(p.first_compile().contains("fast_status")) << p.host().stderr_text();
        // A second edit, and the session ends while the driver typesets it.
        ASSERT_EQ(p.stage({{"main.tex", warning_document("second")}}).value("ok", false), true);
        p.host().send({{"op", "compile"}, {"op_id", "c-busy"}, {"edit_id", "e-busy"}, {"wait", "fast"}});
        ASSERT_TRUE(p.until([](const json& e) { return e.value("op_id", "") == "c-busy"; }, 60s));
        const int status = ending.signal < 0 ? p.host().close_and_wait(60s) : p.host().end_and_wait(ending.signal, 60s);
        const int sig = p.host().ending_signal();
        EXPECT_EQ(sig, 0) << "the daemon died of signal " << sig << " (" << ::strsignal(sig) << ")";
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
