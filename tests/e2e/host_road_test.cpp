// A host editor's session on the bundled sample project with the real programs:
// vornd serve, quarvelle-headless over quarvelle-xetex for the preview, TeX Live for
// the authoritative PDF. Every preview page, once the authoritative build has settled,
// is within the image thresholds of pdftoppm's rendering of the same page of that PDF;
// SyncTeX answers lead back to the line asked about; close leaves nothing behind.
#include <gtest/gtest.h>

#include "e2e_project.h"

namespace {

using namespace e2e;

std::string sample_text() { return qvtest::read_file(qvtest::source_dir() / "examples/sample/main.tex"); }

bool references_present() {
    for (const char* tool : {"xelatex", "xdvipdfmx", "pdftoppm"})
        if (!qvtest::reference_available(tool)) return false;
    return true;
}

void expect_pages_match_pdf(const Project& p, const std::string& step) {
    ASSERT_TRUE(p.pdf()) << step << ": no authoritative PDF kept";
    ASSERT_FALSE(p.rasters().empty()) << step << ": no preview page";
    for (const auto& [page, raster] : p.rasters())
        EXPECT_EQ(compare_with_pdf(raster, *p.pdf(), page, 110, "host-road-" + step + "-p" + std::to_string(page)), "")
            << step << ", page " << page;
}

TEST(HostRoad, OpenStageFastAuthEditAndCloseWithNothingLeft) {
    if (!references_present()) return;
    const int descriptors = open_descriptors();
    fs::path dir;
    {
        Project p("road");
        dir = p.dir();
        const std::string text = sample_text();
        ASSERT_EQ(p.open().value("ok", false), true);
        ASSERT_EQ(p.stage({{"main.tex", text}}).value("ok", false), true);

        json fast = p.first_compile();
        ASSERT_EQ(fast.value("fast_status", ""), "ok") << fast.dump() << p.host().stderr_text();
        ASSERT_FALSE(p.last_pages().empty()) << "no page event for the first compile";
        EXPECT_EQ(p.last_pages().front().value("page", -1), 0);
        json auth = p.settle();
        ASSERT_EQ(auth.value("ok", false), true) << auth.dump();
        expect_pages_match_pdf(p, "opened");

        // A word typed in the first paragraph: the first page is redrawn.
        const std::string edited = replaced(text, "refers to itself", "refers, quietly, to itself");
        ASSERT_NE(edited, text);
        ASSERT_EQ(p.stage({{"main.tex", edited}}).value("ok", false), true);
        fast = p.compile("fast");
        ASSERT_EQ(fast.value("fast_status", ""), "ok") << fast.dump();
        ASSERT_FALSE(p.last_pages().empty()) << "no page event for the edit: " << fast.dump();
        EXPECT_EQ(p.last_pages().front().value("page", -1), 0);
        EXPECT_TRUE(p.last_pages().front().value("first_changed", false));
        auth = p.settle();
        ASSERT_EQ(auth.value("ok", false), true) << auth.dump();
        expect_pages_match_pdf(p, "edited");

        EXPECT_EQ(p.close(), 0) << p.host().stderr_text();
        EXPECT_EQ(processes_under(p.dir()), std::vector<int>{}) << "processes left after close";
        EXPECT_TRUE(fs::is_empty(p.tmp_dir())) << "temporary files left in " << p.tmp_dir();
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_FALSE(fs::exists(dir));
}

// Forward search from a source line, then inverse search from the hit in the given
// source ("auth": the authoritative build, "fast": the preview) leads back to the line.
void synctex_round_trip(const char* source) {
    Project p("synctex");
    const std::string text = sample_text();
    ASSERT_EQ(p.open().value("ok", false), true);
    ASSERT_EQ(p.stage({{"main.tex", text}}).value("ok", false), true);
    ASSERT_EQ(p.first_compile().value("fast_status", ""), "ok");
    // Settled: the preview has typeset again with the authoritative build's aux files,
    // so the fast side answers from the same pages.
    ASSERT_EQ(p.settle().value("ok", false), true);

    const int line = line_of(text, "Equation~\\eqref");
    ASSERT_GT(line, 0);
    json forward = p.op({{"op", "synctex_forward"}, {"path", "main.tex"}, {"line", line}}, 30s);
    ASSERT_EQ(forward.value("ok", false), true) << forward.dump();
    EXPECT_EQ(forward.value("source", ""), "auth");
    ASSERT_TRUE(forward["hits"].is_array() && !forward["hits"].empty()) << forward.dump();
    const json hit = forward["hits"][0];
    std::printf("[ synctex  ] main.tex:%d -> %s\n", line, hit.dump().c_str());

    {
        json inverse = p.op({{"op", "synctex_inverse"},
                             {"page", hit["page"]},
                             {"x", hit["x"].get<double>() + 1},
                             // A click in the middle of the line: the hit's y is its baseline.
                             {"y", hit["y"].get<double>() - hit["h"].get<double>() / 2},
                             {"source", source}},
                            30s);
        std::printf("[ synctex  ] inverse (%s) -> %s\n", source, inverse.dump().c_str());
        ASSERT_EQ(inverse.value("ok", false), true) << source << ": " << inverse.dump();
        EXPECT_EQ(inverse.value("file", ""), "main.tex") << source;
        EXPECT_EQ(inverse.value("line", -1), line) << source;
    }
    EXPECT_EQ(p.close(), 0);
}

TEST(HostRoad, SyncTeXQueriesLeadBackToTheLine) {
    if (!references_present()) return;
    synctex_round_trip("auth");
}

TEST(HostRoad, FastSyncTeXInverseLeadsBackToTheLine) {
    if (!references_present()) return;
    synctex_round_trip("fast");
}

}  // namespace
