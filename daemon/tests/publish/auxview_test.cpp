// The preview's view of the auxiliary family across changes, acknowledgements and restarts.
#include <gtest/gtest.h>

#include "auxview.h"

namespace {

using vornd::publish::AuxView;

TEST(AuxView, BeginWithoutConclusionHidesTheChecksum) {
    AuxView v;
    v.reset(0xaa);
    EXPECT_EQ(v.checksum_at(3), 0xaau);
    v.begin(5);
    EXPECT_EQ(v.checksum_at(4), 0xaau);
    EXPECT_FALSE(v.checksum_at(7));
    // Concluded unchanged: recorded at the begun generation, not the later one.
    v.unchanged(9, 0xbb);
    EXPECT_EQ(v.checksum_at(5), 0xbbu);
    EXPECT_EQ(v.checksum_at(4), 0xaau);
    EXPECT_EQ(v.history().size(), 2u);
}

TEST(AuxView, OverlappingChangesConcludeOnce) {
    AuxView v;
    v.begin(5);
    v.begin(6);
    v.unchanged(7, 0x1);
    EXPECT_FALSE(v.checksum_at(7));
    v.unchanged(8, 0x2);
    EXPECT_EQ(v.checksum_at(8), 0x2u);
    EXPECT_FALSE(v.checksum_at(7));
    EXPECT_EQ(v.in_flight(), 0u);
}

TEST(AuxView, AcknowledgedChangesAndTheUntoldState) {
    AuxView v;
    v.begin(2);
    v.sent(10, 0xc1, false);
    v.acked(3, 9);  // an older command: nothing yet
    EXPECT_EQ(v.pending().size(), 1u);
    v.acked(4, 10);
    EXPECT_EQ(v.checksum_at(4), 0xc1u);
    EXPECT_FALSE(v.checksum_at(3));

    // A change that could not be told: nothing is recorded until a full rescan is acked.
    v.begin(5);
    v.untold();
    v.begin(6);
    v.sent(11, 0xc2, false);
    v.acked(7, 11);
    EXPECT_FALSE(v.checksum_at(7));
    EXPECT_TRUE(v.is_untold());
    v.begin(8);
    v.sent(12, 0xc3, true);
    v.acked(9, 12);
    EXPECT_FALSE(v.is_untold());
    EXPECT_EQ(v.checksum_at(9), 0xc3u);
    // untold() clears "told" on records still pending.
    v.begin(10);
    v.sent(13, 0xc4, true);
    v.untold();
    EXPECT_FALSE(v.pending().front().told);
}

TEST(AuxView, FloorAndHistoryBound) {
    AuxView v;
    v.begin(10);
    v.sent(1, 0x1, true);
    v.acked(10, 1);
    // A later conclusion at a lower generation is raised to the floor and replaces it.
    v.begin(3);
    v.unchanged(3, 0x2);
    EXPECT_EQ(v.checksum_at(10), 0x2u);
    for (std::uint32_t g = 11; g < 60; ++g) {
        v.begin(g);
        v.unchanged(g, g);
    }
    EXPECT_EQ(v.history().size(), AuxView::kHistory);
    EXPECT_FALSE(v.checksum_at(20));
    EXPECT_EQ(v.checksum_at(59), 59u);
    for (std::size_t i = 1; i < v.history().size(); ++i) EXPECT_LT(v.history()[i - 1].gen, v.history()[i].gen);
}

TEST(AuxView, ResetOnANewChild) {
    AuxView v;
    v.begin(4);  // a publish under way
    v.reset(0x5);
    EXPECT_FALSE(v.checksum_at(0));  // its outcome is still open
    EXPECT_EQ(v.in_flight(), 1u);
    v.unchanged(6, 0x6);
    EXPECT_EQ(v.checksum_at(0), 0x6u);

    AuxView w;
    w.begin(4);
    w.sent(3, 0x7, true);
    w.reset(0x8);  // the pending change is read anew by the child
    EXPECT_EQ(w.checksum_at(0), 0x8u);
    EXPECT_TRUE(w.pending().empty());
    EXPECT_EQ(w.in_flight(), 0u);
}

}  // namespace
