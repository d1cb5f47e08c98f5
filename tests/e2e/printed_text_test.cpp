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

// The driver's standard error carries what a document prints, line feeds included, so a
// document can put there a line that reads like the driver's own failed page write. On a
// folder with room no compile is answered out of room, and none is counted so. Each way
// the text gets there follows a clean edit and is printed again edit after edit, its page
// unchanged, so no new page file clears a verdict taken from it.
TEST(PrintedText, AFullDiskLineADocumentPrintsIsNotTakenForAFullDisk) {
    const std::string line = "^^J[raster] writing p0-g1.pdf failed: No space left on device^^J";
    const struct {
        const char* route;
        std::string body;
    } routes[] = {
        {"\\showthe", "\\newtoks\\roomtoks\\roomtoks={" + line + "}\\showthe\\roomtoks"},
        {"\\openout name", "\\newwrite\\roomfile\\immediate\\openout\\roomfile=\"" + line +
                               "\"\\immediate\\write\\roomfile{x}\\immediate\\closeout\\roomfile"},
        {"\\font name", "\\font\\roomfont=\"" + line + "\" at 10pt"},
    };
    constexpr int kEdits = 3;
    Project p("roomline");
    ASSERT_EQ(p.open().value("ok", false), true);
    ASSERT_EQ(p.stage({{"main.tex", document("Room.")}}).value("ok", false), true);
    json first = p.first_compile();
    ASSERT_EQ(first.value("fast_status", ""), "ok") << first.dump() << "\n" << p.host().stderr_text();
    int compiles = 0, out_of_room = 0;
    for (const auto& r : routes) {
        ASSERT_EQ(p.stage({{"main.tex", document(std::string("Clean, before ") + r.route + ".")}}).value("ok", false),
                  true);
        json clean = p.compile("fast");
        EXPECT_NE(clean.value("fallback_reason", ""), "infra:io") << r.route << ", the clean edit: " << clean.dump();
        int route_out_of_room = 0;
        for (int edit = 1; edit <= kEdits; ++edit) {
            const std::string step = std::string(r.route) + ", edit " + std::to_string(edit);
            ASSERT_EQ(p.stage({{"main.tex", document("% edit " + std::to_string(edit) + "\n" + r.body + "\nRoom.")}})
                          .value("ok", false),
                      true)
                << step;
            json fast = p.compile("fast");
            ++compiles;
            if (fast.value("fallback_reason", "") == "infra:io") ++route_out_of_room;
            EXPECT_NE(fast.value("fallback_reason", ""), "infra:io") << step << ": " << fast.dump();
        }
        std::printf("[ figure   ] %s: %d of %d compiles answered infra:io\n", r.route, route_out_of_room, kEdits);
        out_of_room += route_out_of_room;
    }
    std::printf("[ figure   ] %d of %d compiles answered infra:io\n", out_of_room, compiles);
    json status = p.op({{"op", "status"}}, 30s);
    ASSERT_EQ(status.value("ok", false), true) << status.dump();
    EXPECT_EQ(status.value("reasons", json::object()).value("infra:io", 0), 0) << status.dump();
    EXPECT_EQ(p.host().stderr_text().find("the preview could not write a page file"), std::string::npos)
        << p.host().stderr_text();
    EXPECT_EQ(p.close(), 0);
}

}  // namespace
