// What the host shows per page: deliveries, baselines from a final feed, trims, forgets,
// and the reason codes of stream failures.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "stream.h"
#include "stream_fixture.h"

using namespace stream_test;
using vornd::stream::FinalFeed;
using vornd::stream::StreamState;
using vornd_test::LogCapture;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A page counts as shown only when both its number and its whole norm match: a prefix such as "ab"
// doesn't, and a second delivery replaces the first. The change count ends at 2, one for each
// delivery, as questions don't count.
TEST(StreamState, DeliveredPageIsShownForExactlyItsNorm) {
    StreamState s;
    s.delivered(3, bytes_of("abc"));
    EXPECT_TRUE(s.is_shown(3, bytes_of("abc")));
    EXPECT_FALSE(s.is_shown(3, bytes_of("abd")));
    EXPECT_FALSE(s.is_shown(3, bytes_of("ab")));
    EXPECT_FALSE(s.is_shown(2, bytes_of("abc")));
    s.delivered(3, bytes_of("xyz"));
    EXPECT_TRUE(s.is_shown(3, bytes_of("xyz")));
    EXPECT_FALSE(s.is_shown(3, bytes_of("abc")));
    EXPECT_EQ(s.changes, 2u);
}

TEST(StreamState, RebaseWithAFeedShowsItsPagesAndNothingBeyond) {
    for (bool dvi : {false, true}) {
        SCOPED_TRACE(dvi ? "dvi" : "xdv");
        const auto file = plain_dvi({"one", "two", "three"});
        StreamState s;
        // Page 7 lies outside the three-page feed, so if it were still shown later it could only
        // come from this delivery.
        s.delivered(7, bytes_of("old"));
        s.rebase(FinalFeed{file, dvi});
        // The rebase only stores the feed and marks it pending; the first is_shown below reads it
        // and clears the mark.
        EXPECT_TRUE(s.pending);
        EXPECT_TRUE(s.is_shown(2, norm_of(file, 2)));
        EXPECT_FALSE(s.is_shown(2, norm_of(file, 1)));
        // Page 4 is asked for with the norm of page 3, the last one, to show that the baseline
        // ends with the feed.
        EXPECT_FALSE(s.is_shown(4, norm_of(file, 3)));
        EXPECT_FALSE(s.is_shown(7, bytes_of("old")));  // a rebase discards every delivery
        EXPECT_FALSE(s.pending);
    }
}

TEST(StreamState, RebaseWithoutAFeedOrWithAnUnreadableOneShowsNothing) {
    const auto file = plain_dvi({"one", "two"});
    StreamState s;
    s.delivered(1, norm_of(file, 1));
    s.rebase(std::nullopt);
    EXPECT_FALSE(s.is_shown(1, norm_of(file, 1)));

    LogCapture logs;
    // An unreadable feed is not an error for the caller: it leaves an empty baseline and a log
    // line, so no page is taken for shown.
    s.rebase(FinalFeed{bytes_of("not a dvi file at all"), false});
    EXPECT_FALSE(s.is_shown(1, norm_of(file, 1)));
    EXPECT_TRUE(s.shown.empty());
    EXPECT_TRUE(logs.contains("stream baseline: final feed unreadable ("));
}

TEST(StreamState, AFeedCutInsideAPageGivesItsCompletePages) {
    const auto whole = plain_dvi({"one", "two", "three"});
    // The false leaves off what follows the last page, so taking 3 bytes from the end cuts into
    // page 3 itself.
    auto cut = plain_dvi({"one", "two", "three"}, false);
    cut.erase(cut.end() - 3, cut.end());  // inside page 3
    StreamState s;
    s.rebase(FinalFeed{cut, true});
    // Settled by hand because the next line reads shown directly, which doesn't read a pending
    // feed as is_shown does.
    s.settle();
    EXPECT_EQ(s.shown.size(), 2u);
    EXPECT_TRUE(s.is_shown(2, norm_of(whole, 2)));
}

TEST(StreamState, TrimAndForgetCountEachChange) {
    StreamState s;
    // Five deliveries make five changes, so before is 5; the trim to three pages takes the count
    // to 6.
    for (std::uint32_t p = 1; p <= 5; ++p) s.delivered(p, bytes_of(std::to_string(p)));
    const auto before = s.changes;
    s.trim_above(3);
    EXPECT_EQ(s.shown.size(), 3u);
    EXPECT_EQ(s.changes, before + 1);  // once, however many went
    s.trim_above(3);
    EXPECT_EQ(s.changes, before + 1);  // nothing removed: no change
    // The numbers given to forget count from 0, while shown counts from 1. Unlike a trim, it
    // counts each page it removes: two go here, taking the count from 6 to 8.
    s.forget({0, 2, 9});               // pages 1 and 3; page 10 was never there
    EXPECT_EQ(s.changes, before + 3);
    EXPECT_EQ(s.shown.size(), 1u);
    EXPECT_TRUE(s.is_shown(2, bytes_of("2")));
}

TEST(StreamState, SettleSharedInstallsTheBaselineOffTheLock) {
    const auto file = plain_dvi({"a", "b"});
    auto shared = vornd::stream::new_shared_state();
    {
        // The lock is held only to hand in the feed and is let go at the end of this scope, before
        // settle_shared is called on the same state.
        std::lock_guard lk(shared->mu);
        shared->s.rebase(FinalFeed{file, true});
    }
    vornd::stream::settle_shared(*shared);
    std::lock_guard lk(shared->mu);
    EXPECT_FALSE(shared->s.pending);
    EXPECT_EQ(shared->s.shown.size(), 2u);
}

// The codes rest on phrases found anywhere in the message, and their order matters: the last row
// has both "no shiplog" and "timed out", and the missing ship log wins. A message with no known
// phrase becomes "stream:internal".
TEST(StreamState, ClassifyReason) {
    struct Case {
        const char* message;
        const char* reason;
    } cases[] = {
        {"no shiplog appeared at \"/b/x\" within 15s: ...", "stream:no_shiplog"},
        {"no .xdv appeared at \"/b/main.xdv\" within 15s", "stream:no_xdv"},
        {"no .dvi appeared at \"/b/main.dvi\" within 1s", "stream:no_dvi"},
        {"harfbuzz renderer hazard: [\"x\"]", "stream:engine_fallback"},
        {"rendering batch of 2 page(s) ending at page 4: spawning: timed out", "stream:timeout"},
        {"xdv walk stream tail timed out", "stream:timeout"},
        {"stream predecessor still running after 30s; not starting over it", "stream:predecessor_stuck"},
        {"ingesting page 3: walking xdv prefix: xdv does not start with a complete PRE", "stream:internal"},
        {"no shiplog and timed out", "stream:no_shiplog"},
    };
    for (const auto& c : cases) EXPECT_EQ(vornd::stream::classify_reason(c.message), c.reason) << c.message;
}

}  // namespace
