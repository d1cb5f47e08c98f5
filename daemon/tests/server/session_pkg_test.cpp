// Package events of the authoritative worker as the host sees them (fed into a server in
// this process): the "pkg" event of each phase, the reasons counted, and the steps that
// emit nothing.
#include <gtest/gtest.h>

#include "box.h"
#include "pkg_install.h"
#include "scheduler.h"
#include "session_fixture.h"

using namespace session_test;
using vornd::pkg::PkgEvent;

namespace {

// Feeds seven package events into an open session and compares the four that come out with exact
// JSON, in feeding order, then asks for status to see which reason was counted.
TEST(SessionPkg, EventsOfEachPhaseAndReasonCounts) {
    qvtest::TempDir state{"pkg-events"};
    DriverDir d;
    Session s{state.path(), d, {.disable_fast = true}};
    s.send(Session::open("o", "p"));
    ASSERT_TRUE(s.done("o"));
    s.settle(50ms);
    using vornd::reasons::Kind;
    using vornd::reasons::Reason;
    feed_pkg(s, PkgEvent{PkgEvent::Resolving{{"a.sty", "b.fd"}, 1}});
    feed_pkg(s, PkgEvent{PkgEvent::Installing{"pa", 1}});
    // The flag after the round comes out as "ok", here false; the last flag shows in neither
    // expected "done" event.
    feed_pkg(s, PkgEvent{PkgEvent::Done{
                    {"c.sty"}, std::nullopt, "skew", Reason(Kind::PkgRepoRevisionSkew), 1, false, true}});
    feed_pkg(s, PkgEvent{PkgEvent::Done{{}, std::string("pa"), std::nullopt, std::nullopt, 1, true, false}});
    // This and the next two must add nothing, so seven events fed give four out.
    feed_pkg(s, PkgEvent{PkgEvent::Index{"2025", "snap", "abc"}});
    feed_pkg(s, PkgEvent{PkgEvent::Installed{std::nullopt}});
    feed_pkg(s, PkgEvent{PkgEvent::FollowupEnded{}});
    auto ev = of_kind(s.settle(50ms), "pkg");
    // Stops the test here on a wrong count, as the indexing below needs four elements.
    ASSERT_EQ(ev.size(), 4u);
    // Whole objects are compared, so an unset package, reason or file list must be left out, not
    // sent as null or empty.
    EXPECT_EQ(ev[0], json::parse(R"({"ev":"pkg","auth_id":"a1","phase":"resolving","files":["a.sty","b.fd"],"round":1})"));
    EXPECT_EQ(ev[1], json::parse(R"({"ev":"pkg","auth_id":"a1","phase":"installing","package":"pa","round":1})"));
    EXPECT_EQ(ev[2], json::parse(R"({"ev":"pkg","auth_id":"a1","phase":"done","ok":false,"round":1,
        "reason":"pkg:repo_revision_skew","message":"skew","files":["c.sty"]})"));
    EXPECT_EQ(ev[3], json::parse(R"({"ev":"pkg","auth_id":"a1","phase":"done","ok":true,"round":1,"package":"pa"})"));
    s.send({{"op", "status"}, {"op_id", "st"}});
    auto st = s.done("st");
    ASSERT_TRUE(st);
    // A missing key reads as 0 and fails; only the failed phase carried a reason, hence 1.
    EXPECT_EQ((*st)["reasons"].value("pkg:repo_revision_skew", 0), 1);
    EXPECT_FALSE(st->contains("auto_install")) << "without auto-install the index is dropped";
}

}  // namespace
