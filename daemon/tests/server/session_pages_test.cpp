// Page events: their shape, the emit fix-ups, held dirty marks, and the stage hold with
// its release and the late join of a compile op.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "session_fixture.h"

using namespace session_test;
using vornd::project::Project;

namespace {

// Marks are written as generation, then first_changed. A flag lives only as long as its
// generation: {5, true} met by {6, false} becomes {6, false}, while {5, false} met by {5, true}
// becomes {5, true}.
TEST(HeldMarks, TheNewerMarkOfAPageWinsAndEqualGenerationsMergeFlags) {
    struct Case {
        const char* name;
        Project::HeldMark held, incoming, kept;
    } cases[] = {
        {"an older generation leaves the mark", {5, false}, {4, true}, {5, false}},
        {"the same generation ORs the flags", {5, false}, {5, true}, {5, true}},
        {"the same generation never clears a flag", {5, true}, {5, false}, {5, true}},
        {"a newer generation replaces it", {5, true}, {6, false}, {6, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::uint32_t, Project::HeldMark> marks{{3, c.held}};
        Project::merge_mark(marks, 3, c.incoming);
        EXPECT_EQ(marks[3].gen, c.kept.gen);
        EXPECT_EQ(marks[3].first_changed, c.kept.first_changed);
    }
    // A page with no mark yet takes the incoming one as it is.
    std::map<std::uint32_t, Project::HeldMark> empty;
    Project::merge_mark(empty, 7, {2, true});
    EXPECT_EQ(empty[7].gen, 2u);
}

TEST(PageEvent, RasterAndPdfShapesByOwner) {
    // The sizes agree with each other: at 110 dpi, 612 pt is 612 * 110 / 72 = 935 pixels and 792
    // pt is 1210.
    vornd::project::Delivery raster;
    raster.slot.path = "/r/p0-g3.png";
    raster.slot.gen = 3;
    raster.slot.details.width_pt = 612;
    raster.slot.details.height_pt = 792;
    raster.slot.details.dpi = 110;
    raster.slot.details.width = 935;
    raster.slot.details.height = 1210;
    raster.slot.details.png_reason = vornd::raster::PngReason::TooBig;
    using vornd::server::PageOwner;
    json e = vornd::server::page_event(PageOwner::compile("c", "e"), 0, 2, raster);
    EXPECT_EQ(e, json::parse(R"({"ev":"page","page":0,"gen":3,"n_pages":2,"op_id":"c","edit_id":"e","raster_path":
        "/r/p0-g3.png","width":935,"height":1210,"dpi":110.0,"png_reason":"too_big","kind":"raster","width_pt":612.0,
        "height_pt":792.0})"));
    // Needed beside the comparison above, because the JSON library treats 935 and 935.0 as equal;
    // only the type check tells them apart.
    EXPECT_TRUE(e["width"].is_number_integer());

    vornd::project::Delivery pdf;
    // The path is 12 characters long and the length 13 takes in the stray 0xFF byte, which is not
    // valid UTF-8. The event must carry the replacement character U+FFFD in its place, since JSON
    // text has to be valid UTF-8.
    pdf.slot.path = std::string("/r/p1-g3.pdf\xff", 13);
    pdf.slot.gen = 3;
    pdf.slot.bytes = 4096;
    pdf.slot.first_changed = true;
    // No dpi is set for a PDF page. The event gives 72, at which one unit is one point, so its
    // width equals width_pt and may be fractional, here 595.5.
    pdf.slot.details = {.width_pt = 595.5, .height_pt = 842, .is_pdf = true};
    e = vornd::server::page_event(PageOwner::render("r"), 1, 2, pdf);
    EXPECT_EQ(e["dpi"], 72);
    EXPECT_TRUE(e["dpi"].is_number_integer());
    EXPECT_EQ(e["width"], 595.5);
    EXPECT_EQ(e["pdf_path"], "/r/p1-g3.pdf\xEF\xBF\xBD");
    EXPECT_EQ(e["first_changed"], true);
    EXPECT_EQ(e["op_id"], "r");
    EXPECT_FALSE(e.contains("edit_id"));
    EXPECT_FALSE(e.contains("image_cap_dpi")) << "a cap of 0 is left out";
    EXPECT_FALSE(e.contains("flattened"));

    // An event with no owner carries no op id. This delivery never set first_changed, so the key
    // must be missing and not false.
    e = vornd::server::page_event(PageOwner{}, 1, 2, raster);
    EXPECT_FALSE(e.contains("op_id"));
    EXPECT_FALSE(e.contains("first_changed")) << "never false, only absent";
}

TEST(PageEvent, EmitKeepsPageReasonsOnlyWhenAskedAndStampsTheAuxSum) {
    for (bool reasons : {false, true}) {
        SCOPED_TRACE(reasons ? "page reasons" : "no page reasons");
        DriverDir d;
        qvtest::TempDir state("v9-state");
        Session s(state.path(), d);
        json open = Session::open("o", "p");
        open["options"] = {{"raster", {{"page_reasons", reasons}}}};
        s.send(open);
        s.send(Session::stage("s", "main.tex", doc(1)));
        // The events below name generation 1, so that run has to be finished before a sum can be
        // stamped for it.
        ASSERT_TRUE(s.wait([&] { return s.project().done_gen >= 1; }));
        // Handmade events go straight through emit, so whatever differs between what is sent here
        // and what is seen was done by emit itself.
        s.server->emit({{"ev", "page"}, {"page", 0}, {"gen", 1}, {"png_reason", "too_big"}, {"flattened", 2}});
        s.server->emit({{"ev", "page"}, {"page", 0}, {"gen", 1.5}});
        ASSERT_TRUE(s.wait([&] { return of_kind(s.seen, "page").size() >= 2; }));
        auto events = of_kind(s.seen, "page");
        // Exactly the two handmade ones: with no view set, the run itself delivered no page.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].contains("png_reason"), reasons);
        EXPECT_EQ(events[0].contains("flattened"), reasons);
        ASSERT_TRUE(events[0].contains("aux_sum"));
        EXPECT_EQ(events[0]["aux_sum"].get<std::string>().size(), 16u);
        EXPECT_FALSE(events[1].contains("aux_sum")) << "a fractional generation names none";
    }
}

TEST(StageHold, ReleasedAtTheTypesetAndTakenByTheNextCompile) {
    DriverDir d;
    qvtest::TempDir state("v9-state");
    vornd_test::LogCapture logs;
    Session s(state.path(), d);
    s.send(Session::open("o", "p"));
    s.send(Session::stage("s1", "main.tex", doc(3)));
    ASSERT_TRUE(s.wait([&] { return s.project().done_gen >= 1; }));
    // Pages 0 and 1 become the window and page 2 stays outside it, which is why page 2 later gets
    // a dirty mark but no page.
    s.send({{"op", "view"}, {"op_id", "v"}, {"first", 0}, {"last", 1}});
    ASSERT_TRUE(s.done("v"));
    // The first window has to be complete before the edit, so that whatever is held afterwards
    // belongs to generation 2.
    ASSERT_TRUE(s.wait([&] { return s.project().window_done_gen >= 1; }));

    s.send(Session::stage("s2", "main.tex", doc(3, "edit")));
    // Read before any wait, since waiting lets the child's answers in and they release the hold.
    EXPECT_TRUE(s.project().stage_hold) << "the edit awaits the child's acknowledgement";
    // The fake completes the window before the typeset: the window releases the hold.
    ASSERT_TRUE(s.wait([&] { return s.project().done_gen >= 2; }));
    EXPECT_FALSE(s.project().stage_hold);
    // Page 1 is the last event of the release, so once it is seen the whole sequence can be
    // checked.
    ASSERT_TRUE(s.wait([&] {
        for (const auto& e : s.seen)
            if (e.value("ev", "") == "page" && e.value("gen", 0) == 2 && e.value("page", 0) == 1) return true;
        return false;
    }));
    const std::vector<json>& after = s.seen;
    // The release: the kept mark of page 2 first, then for each held page its mark and
    // its page, all op-less.
    std::vector<std::string> order;
    for (std::size_t i = 0; i < after.size(); ++i) {
        const json& e = after[i];
        // The list holds the events of the whole session; generation 2 picks out those of the
        // edit.
        if ((e["ev"] == "page" || e["ev"] == "page_dirty") && e.value("gen", 0) == 2) {
            EXPECT_FALSE(e.contains("op_id")) << e.dump();
            order.push_back(e["ev"].get<std::string>() + std::to_string(e["page"].get<int>()));
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"page_dirty2", "page_dirty0", "page0", "page_dirty1", "page1"}));
    bool logged = false;
    // The one mark counted is that of page 2. The marks of pages 0 and 1 go out with their pages
    // and are not counted apart.
    for (const auto& l : logs.lines("info"))
        logged |= l == "stage hold released (window complete without a compile op): 2 page(s), 1 dirty mark(s) "
                       "delivered op-less";
    EXPECT_TRUE(logged);

    // The compile of that edit: its change is typeset, so it is answered at once, and the
    // pages the release delivered join it.
    s.send(Session::compile("c", "e1"));
    auto done = s.done("c");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["fast_status"], "ok");
    EXPECT_EQ((*done)["dirty_pages"], json({0, 1}));
    // The op-less deliveries are still in the list, so only page events carrying the compile's id
    // count as joined.
    std::set<int> joined;
    for (const auto& e : of_kind(s.seen, "page"))
        if (e.value("op_id", "") == "c") joined.insert(e["page"].get<int>());
    EXPECT_EQ(joined, (std::set<int>{0, 1}));
}

}  // namespace
