// Long host sessions with the real programs: a 100-page document edited on its first,
// middle and last page; a \cite that needs biber; a brace broken and fixed; and a
// stream of random edits while engine snapshots are killed. After each edit the
// preview answers with page events, and once the authoritative build has settled
// every kept preview page is within the image thresholds of pdftoppm's rendering of
// the same page of the authoritative PDF.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <random>

#include "e2e_project.h"
#include "qvtest/image_compare.h"

namespace {

using namespace e2e;

bool references_present() {
    for (const char* tool : {"xelatex", "xdvipdfmx", "pdftoppm"})
        if (!qvtest::reference_available(tool)) return false;
    return true;
}

void expect_pages_match_pdf(const Project& p, const std::vector<int>& pages, const std::string& step) {
    ASSERT_TRUE(p.pdf()) << step << ": no authoritative PDF kept";
    for (int page : pages) {
        auto it = p.rasters().find(page);
        ASSERT_NE(it, p.rasters().end()) << step << ": no preview image of page " << page;
        EXPECT_EQ(compare_with_pdf(it->second, *p.pdf(), page, 110, step + "-p" + std::to_string(page)), "")
            << step << ", page " << page;
    }
}

bool has_page_event(const Project& p, int page) {
    return std::any_of(p.last_pages().begin(), p.last_pages().end(),
                       [&](const json& e) { return e.value("page", -1) == page; });
}

struct PageEdit {
    const char* name;
    std::string from, to;
    int page;  // from 0
};

TEST(HostEdits, AHundredPagesEditedOnTheFirstMiddleAndLastPage) {
    if (!references_present()) return;
    Project p("hundred");
    std::string text = qvtest::sectioned_document(100);
    ASSERT_EQ(p.open().value("ok", false), true);
    ASSERT_EQ(p.stage({{"main.tex", text}}).value("ok", false), true);
    ASSERT_EQ(p.view(0, 2).value("ok", false), true);
    json fast = p.first_compile(600s);
    ASSERT_EQ(fast.value("fast_status", ""), "ok") << fast.dump() << p.host().stderr_text();
    ASSERT_TRUE(has_page_event(p, 0));
    json auth = p.settle();
    ASSERT_EQ(auth.value("ok", false), true) << auth.dump();
    EXPECT_EQ(auth.value("n_pages", 0), 100);
    expect_pages_match_pdf(p, {0, 1, 2}, "hundred-opened");

    const std::vector<PageEdit> edits = {{"first", "Mark1 ", "Mark1 inserted ", 0},
                                         {"middle", "Mark50 ", "Mark50 inserted ", 49},
                                         {"last", "Final marker", "Final inserted marker", 99}};
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.name);
        ASSERT_EQ(p.view(std::max(0, edit.page - 1), std::min(99, edit.page + 1)).value("ok", false), true);
        text = replaced(text, edit.from, edit.to);
        ASSERT_EQ(p.stage({{"main.tex", text}}).value("ok", false), true);
        fast = p.first_compile(600s);
        ASSERT_EQ(fast.value("fast_status", ""), "ok") << fast.dump();
        EXPECT_TRUE(has_page_event(p, edit.page)) << "no page event for page " << edit.page << ": " << fast.dump();
        auth = p.settle();
        ASSERT_EQ(auth.value("ok", false), true) << auth.dump();
        expect_pages_match_pdf(p, {edit.page}, std::string("hundred-") + edit.name);
    }
    EXPECT_EQ(p.close(), 0);
    EXPECT_EQ(processes_under(p.dir()), std::vector<int>{});
}

constexpr const char* kCiting = R"(\documentclass{article}
\usepackage[backend=biber]{biblatex}
\addbibresource{refs.bib}
\begin{document}
Typesetting is an art.CITE

\printbibliography
\end{document}
)";
constexpr const char* kBib =
    "@book{knuth,\n  author = {Donald E. Knuth},\n  title = {The {\\TeX}book},\n"
    "  year = {1984},\n  publisher = {Addison-Wesley}\n}\n";

TEST(HostEdits, ACiteThatNeedsBiberSettlesToTheAuthoritativePage) {
    if (!references_present() || !qvtest::reference_available("biber")) return;
    Project p("cite");
    const std::string before = replaced(kCiting, "CITE", ""), after = replaced(kCiting, "CITE", " See \\cite{knuth}.");
    ASSERT_EQ(p.open().value("ok", false), true);
    ASSERT_EQ(p.stage({{"main.tex", before}, {"refs.bib", kBib}}).value("ok", false), true);
    ASSERT_EQ(p.first_compile().value("fast_status", ""), "ok");
    ASSERT_EQ(p.settle().value("ok", false), true);
    expect_pages_match_pdf(p, {0}, "cite-before");

    ASSERT_EQ(p.stage({{"main.tex", after}}).value("ok", false), true);
    json fast = p.compile("fast");
    ASSERT_EQ(fast.value("fast_status", ""), "ok") << fast.dump();
    EXPECT_TRUE(has_page_event(p, 0));
    json auth = p.settle();
    ASSERT_EQ(auth.value("ok", false), true) << auth.dump();
    // The build ran biber: its announcement of the result says which tool it ran.
    const auto& evs = p.host().events();
    auto announced = std::find_if(evs.begin(), evs.end(), [&](const qvtest::HostSession::Event& e) {
        return e.ev.is_object() && e.ev.value("ev", "") == "auth_done" && e.ev.value("auth_id", "") == auth["auth_id"];
    });
    ASSERT_NE(announced, evs.end());
    EXPECT_EQ(announced->ev.value("bib_tool", ""), "biber") << announced->ev.dump();
    expect_pages_match_pdf(p, {0}, "cite-after");
    EXPECT_EQ(p.close(), 0);
}

TEST(HostEdits, ABrokenBraceIsReportedAndItsFixRedrawsThePage) {
    if (!references_present()) return;
    Project p("brace");
    const std::string good = replaced(qvtest::sectioned_document(3), "Mark2", "Mark2 \\textbf{bold words}");
    const std::string broken = replaced(good, "\\textbf{bold words}", "\\textbf{bold words");
    ASSERT_EQ(p.open().value("ok", false), true);
    ASSERT_EQ(p.stage({{"main.tex", good}}).value("ok", false), true);
    ASSERT_EQ(p.view(0, 2).value("ok", false), true);
    ASSERT_EQ(p.first_compile().value("fast_status", ""), "ok");
    ASSERT_EQ(p.settle().value("ok", false), true);
    expect_pages_match_pdf(p, {0, 1, 2}, "brace-good");

    // The preview stops at the error and says so; the authoritative build reports the
    // LaTeX error (as a failure, or as a best-effort PDF of the pages before it).
    ASSERT_EQ(p.stage({{"main.tex", broken}}).value("ok", false), true);
    json fast = p.compile("fast");
    EXPECT_TRUE(fast.value("ok", false)) << fast.dump();
    EXPECT_NE(fast.value("fast_status", ""), "ok") << fast.dump();
    json auth = p.compile("auth");
    if (auth.value("ok", false))
        EXPECT_TRUE(auth.value("best_effort", false)) << auth.dump();
    else
        EXPECT_EQ(auth["error"].value("code", ""), "auth:latex_error") << auth.dump();
    ASSERT_TRUE(auth["errors"].is_array() && !auth["errors"].empty()) << auth.dump();
    EXPECT_NE(auth["errors"][0].value("message", "").find("File ended while scanning use of \\textbf"),
              std::string::npos)
        << auth.dump();

    ASSERT_EQ(p.stage({{"main.tex", good}}).value("ok", false), true);
    fast = p.compile("fast");
    ASSERT_EQ(fast.value("fast_status", ""), "ok") << fast.dump();
    EXPECT_TRUE(has_page_event(p, 1)) << fast.dump();
    ASSERT_EQ(p.settle().value("ok", false), true);
    expect_pages_match_pdf(p, {0, 1, 2}, "brace-fixed");
    EXPECT_EQ(p.close(), 0);
}

// Random small edits, each compiled fast, with the engine's snapshots killed at random
// between them (as often as the driver's death limit allows); the preview then shown for the final text equals, pixel
// for pixel, a fresh session's preview of that text.
TEST(HostEdits, RandomEditsWithKilledSnapshotsEndAsAFreshPreview) {
    if (!references_present()) return;
    const int rounds = qvtest::test_size(4, 200), pages = 8;
    std::mt19937 rng(20261213);
    std::string text = qvtest::sectioned_document(pages);
    const char* words[] = {"quartz", "maple", "ember", "willow", "cobalt", "saffron"};
    int edits = 0, kills = 0, not_ok = 0;
    std::chrono::steady_clock::time_point last_kill;

    Project p("random");
    ASSERT_EQ(p.open().value("ok", false), true);
    ASSERT_EQ(p.stage({{"main.tex", text}}).value("ok", false), true);
    ASSERT_EQ(p.view(0, pages - 1).value("ok", false), true);
    ASSERT_EQ(p.first_compile().value("fast_status", ""), "ok");
    for (int round = 0; round < rounds; ++round) {
        // Insert or remove a word after a random section's marker.
        const std::string marker = "Mark" + std::to_string(1 + rng() % (pages - 1)) + " ";
        const std::string word = std::string(words[rng() % 6]) + " ";
        const size_t at = text.find(marker);
        ASSERT_NE(at, std::string::npos);
        if (text.compare(at + marker.size(), word.size(), word) == 0 && rng() % 2)
            text.erase(at + marker.size(), word.size());
        else
            text.insert(at + marker.size(), word);
        ++edits;
        // The driver gives up when its engine dies three times within 60 s (a killed
        // snapshot it resumes counts): kills stay at least 31 s apart, within that.
        const auto now = std::chrono::steady_clock::now();
        if (rng() % 3 == 0 && (kills == 0 || now - last_kill >= 31s)) {
            auto snapshots = snapshot_processes_under(p.dir());
            if (!snapshots.empty()) {
                ::kill(snapshots[rng() % snapshots.size()], SIGKILL);
                ++kills;
                last_kill = now;
            }
        }
        ASSERT_EQ(p.stage({{"main.tex", text}}).value("ok", false), true);
        json fast = p.compile("fast");
        ASSERT_TRUE(fast.value("ok", false)) << "round " << round << ": " << fast.dump() << p.host().stderr_text();
        if (fast.value("fast_status", "") != "ok" && ++not_ok <= 5)
            std::printf("[ note     ] round %d (%d snapshots killed so far): %s\n", round, kills, fast.dump().c_str());
    }
    // One more edit with nothing killed: the preview recovers whatever the kills left.
    text = replaced(text, "Mark1 ", "Mark1 settled ");
    ASSERT_EQ(p.stage({{"main.tex", text}}).value("ok", false), true);
    json last = p.compile("fast");
    ASSERT_EQ(last.value("fast_status", ""), "ok") << last.dump() << "\n" << p.host().stderr_text();
    std::printf("[ figures  ] %d edits, %d snapshots killed\n", edits, kills);

    Project fresh("random-fresh");
    ASSERT_EQ(fresh.open().value("ok", false), true);
    ASSERT_EQ(fresh.stage({{"main.tex", text}}).value("ok", false), true);
    ASSERT_EQ(fresh.view(0, pages - 1).value("ok", false), true);
    json anew = fresh.first_compile();
    ASSERT_EQ(anew.value("fast_status", ""), "ok") << anew.dump();
    EXPECT_EQ(last.value("n_pages", -1), anew.value("n_pages", -2));
    for (int page = 0; page < anew.value("n_pages", 0); ++page) {
        auto ours = p.rasters().find(page), theirs = fresh.rasters().find(page);
        ASSERT_NE(ours, p.rasters().end()) << "page " << page;
        ASSERT_NE(theirs, fresh.rasters().end()) << "page " << page;
        const qvtest::RgbImage a = qvtest::read_png(ours->second), b = qvtest::read_png(theirs->second);
        EXPECT_TRUE(a.width == b.width && a.height == b.height && a.rgb == b.rgb)
            << "page " << page << " differs from a fresh preview: " << qvtest::compare_images(a, b).describe();
    }
    EXPECT_EQ(p.close(), 0);
    EXPECT_EQ(fresh.close(), 0);
}

}  // namespace
