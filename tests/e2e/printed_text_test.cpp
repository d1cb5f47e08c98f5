// What a document prints reaches the daemon through the preview driver's lines, so text
// that is not Unicode must neither break a line nor be taken for the driver's death.
#include <gtest/gtest.h>

#include "e2e_project.h"

namespace {

using namespace e2e;

std::string document(const std::string& body) {
    return "\\documentclass{article}\n\\begin{document}\n" + body + "\n\\end{document}\n";
}

// A lone surrogate in the terminal output, edit after edit (more than the crashes that
// leave a session on the authoritative road alone), then a clean document: the preview
// answers every compile, never restarts, and is not degraded.
TEST(PrintedText, LoneSurrogatesLeaveThePreviewUp) {
    Project p("surrogate");
    ASSERT_EQ(p.open().value("ok", false), true);
    for (int edit = 1; edit <= 6; ++edit) {
        const std::string step = "edit " + std::to_string(edit);
        ASSERT_EQ(p.stage({{"main.tex", document("\\message{^^^^d83d}Edit " + std::to_string(edit) + ".")}})
                      .value("ok", false),
                  true)
            << step;
        json fast = edit == 1 ? p.first_compile() : p.compile("fast");
        EXPECT_EQ(fast.value("fast_status", ""), "ok") << step << ": " << fast.dump() << "\n" << p.host().stderr_text();
    }
    ASSERT_EQ(p.stage({{"main.tex", document("Clean.")}}).value("ok", false), true);
    json fast = p.compile("fast");
    EXPECT_EQ(fast.value("fast_status", ""), "ok") << fast.dump() << "\n" << p.host().stderr_text();
    EXPECT_FALSE(p.last_pages().empty()) << "no page for the clean document";

    json status = p.op({{"op", "status"}}, 30s);
    ASSERT_EQ(status.value("ok", false), true) << status.dump();
    const json& quarvelle = status["quarvelle"];
    EXPECT_EQ(quarvelle.value("degraded_slow_only", true), false) << status.dump();
    EXPECT_EQ(quarvelle.value("restarts", -1), 0) << status.dump();
    EXPECT_EQ(quarvelle.value("running", false), true) << status.dump();

    EXPECT_EQ(p.close(), 0) << p.host().stderr_text();
    EXPECT_EQ(processes_under(p.dir()), std::vector<int>{}) << "processes left after close";
}

}  // namespace
