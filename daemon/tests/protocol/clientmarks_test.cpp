// Viewer marks: which op-less pages need a mark first, which marks would paint over an
// authoritative page, and which events break the rules.
#include <gtest/gtest.h>

#include "clientmarks.h"
#include "protocol.h"

using namespace vornd;
using namespace vornd::clientmarks;
using nlohmann::json;
namespace ev = vornd::protocol::ev;

namespace {

// The ids decide what kind of page this stands for: neither is an op-less page, op_id alone a
// render op's page, both a compile op's page. An n_pages of 0 leaves the member out altogether, so
// the event then carries no page count.
json page(std::uint32_t p, std::uint32_t gen, std::optional<std::string> op_id = std::nullopt,
          std::optional<std::string> edit_id = std::nullopt, std::uint32_t n_pages = 0) {
    json e = {{"ev", "page"}, {"page", p}, {"gen", gen}};
    if (n_pages) e["n_pages"] = n_pages;
    if (op_id) e["op_id"] = *op_id;
    if (edit_id) e["edit_id"] = *edit_id;
    return e;
}

// Both ids are empty, which makes the mark op-less, and p + 1 is the smallest page count that
// still contains page p.
json opless_mark(std::uint32_t p, std::uint32_t gen) { return ev::page_dirty(std::nullopt, std::nullopt, p, gen, p + 1, false); }

json auth_done(const char* edit) { return {{"ev", "auth_done"}, {"op_id", "c"}, {"covered_edit_id", edit}}; }

}  // namespace

TEST(ClientMarks, AnOplessPageOfAnUndeliveredRunNeedsAMarkUntilTheRunIsDelivered) {
    ClientMarks m;
    EXPECT_FALSE(m.needs(0, 0, false)) << "run 0 is not newer than delivered run 0";
    EXPECT_FALSE(m.mark_needed(page(0, 0)));

    EXPECT_FALSE(m.observe(ev::start("c1", "e1"), ChildPos{1, 4}));
    EXPECT_EQ(m.last_run, 1u);
    // The start carried a position, so the run is also listed as unseen, together with that
    // position.
    EXPECT_EQ(m.unseen_runs, (std::vector<UnseenRun>{{1, 4, 1}}));
    m.gen_runs[5] = 1;  // the driver reported that generation 5 typesets run 1
    // gen_runs has an entry for generation 5 only. Generation 4 lies below it and still belongs to
    // run 0, while 9 has no entry of its own and yet counts as run 1.
    EXPECT_EQ(m.of_run(4), 0u);
    EXPECT_EQ(m.of_run(9), 1u);

    // The page claims 2 pages, but page 2 is the third one counting from zero, so the mark must
    // raise the count to 3.
    auto mark = m.mark_needed(page(2, 5, std::nullopt, std::nullopt, 2));
    ASSERT_TRUE(mark);
    EXPECT_EQ(*mark, json({{"ev", "page_dirty"}, {"page", 2}, {"gen", 5}, {"n_pages", 3}}));
    // A page without the mark is a breach; with it, none.
    ClientMarks copy = m;
    // The breach is provoked on a copy, so m keeps the state from before it and can then take the
    // correct order, mark first and page second.
    auto breach = copy.observe(page(2, 5), std::nullopt);
    ASSERT_TRUE(breach);
    EXPECT_EQ(*breach, "an op-less page 2 of a changed page, or of a run of an edit not delivered, went out with no "
                       "op-less page_dirty of it: a viewer that holds no mark drops it ({\"ev\":\"page\",\"gen\":5,\"page\":2})");
    EXPECT_FALSE(m.observe(*mark, std::nullopt));
    EXPECT_FALSE(m.observe(page(2, 5), std::nullopt));

    // Resolving a run only notes the generation at which it counts as delivered. delivered_run
    // moves once fold_resolved reaches that generation, and the note is then dropped.
    m.run_resolved("e1", 5);
    m.fold_resolved(4);
    EXPECT_EQ(m.delivered_run, 0u) << "generation 5 is not reached yet";
    m.fold_resolved(5);
    EXPECT_EQ(m.delivered_run, 1u);
    EXPECT_TRUE(m.resolved_runs.empty());
    EXPECT_FALSE(m.mark_needed(page(3, 5)));
}

TEST(ClientMarks, AMarkAnsweredByAnOplessPageIsGone) {
    ClientMarks m;
    EXPECT_FALSE(m.observe(opless_mark(3, 0), std::nullopt));
    EXPECT_EQ(m.opless_marks.at(3), kMarkOpen);
    EXPECT_EQ(m.changed.count(3), 1u);
    // Run 0 needs no mark for its own sake; the need would come from page 3 being in changed, and
    // the open mark already meets it.
    EXPECT_FALSE(m.mark_needed(page(3, 0))) << "the viewer holds a mark";
    EXPECT_FALSE(m.observe(page(3, 0), std::nullopt));
    EXPECT_FALSE(m.opless_marks.count(3));
    EXPECT_FALSE(m.changed.count(3));
    EXPECT_EQ(m.replay.count(3), 1u) << "a joining viewer still learns of the change";
}

TEST(ClientMarks, RenderPagesKeepTheMarkForRenderPagesOnly) {
    ClientMarks m;
    m.observe(opless_mark(3, 0), std::nullopt);
    m.observe(page(3, 0, "r1"), std::nullopt);  // a render op's page
    EXPECT_EQ(m.opless_marks.at(3), kMarkRenderOnly);
    // The last argument tells whether the page comes from a render op. A render-only mark
    // satisfies that kind alone.
    EXPECT_FALSE(m.needs(3, 0, true)) << "a further render page needs no new mark";
    EXPECT_TRUE(m.needs(3, 0, false)) << "an op-less page does: page 3 is changed";
    m.observe(page(3, 0, "c1", "e1"), std::nullopt);  // a compile op's page
    EXPECT_EQ(m.opless_marks.at(3), kMarkCompiled);
    // After a compile op's page the old mark serves nobody, so even a render page needs a new one.
    EXPECT_TRUE(m.needs(3, 0, true));
}

TEST(ClientMarks, KnownEditsStartNoRunAndAheadPagesMoveAside) {
    ClientMarks m;
    m.observe(ev::start("c1", "e1"), std::nullopt);
    m.gen_runs[3] = 2;  // pages of a run not started yet
    m.observe(opless_mark(1, 3), std::nullopt);
    m.observe(page(1, 3), std::nullopt);
    // Generation 3 belongs to run 2 while last_run is still 1, so page 1 is recorded as ahead of
    // the started runs.
    EXPECT_EQ(m.ahead, (std::set<std::uint32_t>{1}));
    m.observe(ev::start("c2", "e1"), std::nullopt);  // the same edit again
    // Runs are numbered per new edit id, so repeating e1 neither raises last_run nor moves the
    // ahead pages.
    EXPECT_EQ(m.last_run, 1u);
    EXPECT_EQ(m.ahead, (std::set<std::uint32_t>{1}));
    m.observe(ev::done_ok("s", {{"staged", 2}}), std::nullopt);
    EXPECT_TRUE(m.staged_pending);
    m.observe(ev::start("c3", "e2"), std::nullopt);
    EXPECT_EQ(m.last_run, 2u);
    EXPECT_TRUE(m.ahead.empty());
    EXPECT_EQ(m.ahead_prev, (std::set<std::uint32_t>{1}));
    // The staged result waits as pending until the next new run starts, and is then tied to that
    // run's number, here 2.
    EXPECT_EQ(m.staged_run, 2u);
    EXPECT_FALSE(m.staged_pending);
}

TEST(ClientMarks, AuthoritativeResultsCoverRunsAndSuppressMarks) {
    ClientMarks m;
    m.observe(ev::start("c1", "e1"), std::nullopt);
    m.observe(ev::start("c2", "e2"), std::nullopt);
    m.observe(ev::start("c3", "e3"), std::nullopt);
    // The three starts gave e1, e2 and e3 the runs 1, 2 and 3. Generation 5 shows run 1 and
    // generation 9 run 3, one on each side of the run 2 that gets covered below.
    m.gen_runs = {{5, 1}, {9, 3}};
    m.observe(opless_mark(0, 5), std::nullopt);
    m.observe(opless_mark(4, 9), std::nullopt);

    // An authoritative early page of page 7 covering run 2.
    m.observe({{"ev", "stream_page"}, {"page", 7}, {"covered_edit_id", "e2"}}, std::nullopt);
    // The covered edit e2 is translated to its run number, and later previews of page 7 are
    // compared with that.
    EXPECT_EQ(m.auth_pages.at(7), 2u);
    EXPECT_TRUE(m.mark_shown(opless_mark(7, 5))) << "run 1 <= 2: the preview must not paint over it";
    EXPECT_FALSE(m.mark_shown(opless_mark(7, 9))) << "run 3 is newer than the authoritative page";
    EXPECT_FALSE(m.mark_shown(ev::page_dirty("op", std::nullopt, 7, 5, 8, false))) << "marks of an op always go";
    auto breach = m.observe(page(7, 5), std::nullopt);
    ASSERT_TRUE(breach);
    EXPECT_EQ(breach->rfind("an op-less page 7 of a run its authoritative page shows went out", 0), 0u);

    m.observe(auth_done("e2"), std::nullopt);
    EXPECT_EQ(m.auth_covered, 2u);
    // Generation 5 is lifted from run 1 to the covered run 2; generation 9 is already past it and
    // keeps run 3.
    EXPECT_EQ(m.gen_runs, (std::map<std::uint32_t, std::uint64_t>{{5, 2}, {9, 3}}));
    // Marks go for every page, even page 4 of the newer run 3, whereas changed keeps that page, so
    // it can ask for a fresh mark.
    EXPECT_TRUE(m.opless_marks.empty());
    EXPECT_FALSE(m.changed.count(0)) << "run 1 is covered";
    EXPECT_EQ(m.changed.count(4), 1u) << "run 3 is not";
    EXPECT_FALSE(m.runs_by_edit.count("e1"));
    EXPECT_TRUE(m.auth_pages.empty());
    // Run 2 equals auth_covered, which shows that the bound is inclusive.
    m.change(6, 2, 9);
    EXPECT_FALSE(m.changed.count(6)) << "changes of covered runs are not recorded";

    // An unknown covered edit still sets the cover and empties the marks.
    ClientMarks fresh;
    fresh.observe(opless_mark(1, 0), std::nullopt);
    fresh.observe(auth_done("nobody"), std::nullopt);
    EXPECT_EQ(fresh.auth_covered, 0u);
    EXPECT_TRUE(fresh.opless_marks.empty());
}

TEST(ClientMarks, PageCountsPrunePagesBeyondTheDocument) {
    ClientMarks m;
    // Pages count from zero, so a count of 4 keeps page 1 and removes 4 and 6; page 4 tests the
    // exact edge.
    for (std::uint32_t p : {1u, 4u, 6u}) m.observe(opless_mark(p, 0), std::nullopt);
    m.observe(page(0, 0, "r", std::nullopt, 4), std::nullopt);
    EXPECT_EQ(m.opless_marks.size(), 1u) << "a page event's count prunes the marks only";
    EXPECT_EQ(m.changed.size(), 3u);
    m.observe(ev::page_count(0, 0), std::nullopt);
    EXPECT_EQ(m.changed.size(), 3u) << "n_pages 0 removes nothing";
    m.observe(ev::page_count(0, 4), std::nullopt);
    EXPECT_EQ(m.changed.size(), 1u);
    EXPECT_EQ(m.replay.size(), 1u);
}

TEST(ClientMarks, MembersOfTheWrongTypeCountAsAbsent) {
    ClientMarks m;
    m.changed[2] = 0;
    EXPECT_FALSE(m.mark_needed({{"ev", "page"}, {"page", -2}}));
    // 4294967296 is one more than a 32-bit page number can hold, so it must not wrap round to page
    // 0.
    EXPECT_FALSE(m.mark_needed({{"ev", "page"}, {"page", 4294967296ull}}));
    EXPECT_FALSE(m.mark_needed({{"ev", "page"}, {"page", 2}, {"edit_id", "e"}})) << "a compile op's page";
    // Page 2 is in changed, so a mark is due. The string gen falls back to 0, and the fractional
    // count is ignored, leaving 2 + 1 = 3.
    auto mark = m.mark_needed({{"ev", "page"}, {"page", 2}, {"gen", "7"}, {"n_pages", 1.5}});
    ASSERT_TRUE(mark);
    EXPECT_EQ((*mark)["gen"], 0);
    EXPECT_EQ((*mark)["n_pages"], 3);
    EXPECT_FALSE(m.observe({{"ev", "page_dirty"}, {"page", "2"}}, std::nullopt));
    // An event that is not even an object must pass without a breach or an exception.
    EXPECT_FALSE(m.observe(json::array(), std::nullopt));
}
