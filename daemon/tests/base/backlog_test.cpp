// The backlog a session holds for its host: holds count until their last copy goes, a
// wait begins only above the mark, and it ends for room (half the mark), a release, or
// the watched descriptor's end, woken by that event and nothing else.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "backlog.h"
#include "eventlines.h"
#include "qvtest/support.h"

using namespace vornd;
using namespace std::chrono_literals;
using vorndtest::Pipe;

namespace {

}  // namespace

TEST(Backlog, AHoldCountsUntilItsLastCopyGoes) {
    auto b = Backlog::make(100);
    Backlog::Hold a = b->take(30, Backlog::For::Line);
    Backlog::Hold copy = a;
    {
        Backlog::Hold c = b->take(70, Backlog::For::Line);
        EXPECT_EQ(b->held(), 100u);
    }
    EXPECT_EQ(b->held(), 30u);
    a.reset();
    EXPECT_EQ(b->held(), 30u) << "a copy still holds the bytes";
    copy.reset();
    EXPECT_EQ(b->held(), 0u);
    // A hold keeps its backlog alive: given back after the last other owner went.
    Backlog::Hold late = b->take(5, Backlog::For::Line);
    b.reset();
    late.reset();
}

TEST(Backlog, NoWaitAtTheMarkOrBelow) {
    auto b = Backlog::make(100);
    Backlog::Hold h = b->take(100, Backlog::For::Line);
    Pipe input;
    EXPECT_EQ(b->wait_for_room(input.read.get()), Backlog::Wake::Room);
    EXPECT_EQ(b->wait_for_room(-1), Backlog::Wake::Room);
    EXPECT_FALSE(b->waiting());
}

TEST(Backlog, AWaitAboveTheMarkEndsAtItsWake) {
    struct Case {
        const char* what;
        std::function<void(Backlog&, Backlog::Hold&, Pipe&)> act;
        Backlog::Wake wake;
    };
    const Case cases[] = {
        {"the held bytes fall to half the mark", [](Backlog&, Backlog::Hold& h, Pipe&) { h.reset(); },
         Backlog::Wake::Room},
        {"the backlog is released", [](Backlog& b, Backlog::Hold&, Pipe&) { b.release(); }, Backlog::Wake::Released},
        {"the watched input hangs up", [](Backlog&, Backlog::Hold&, Pipe& p) { p.write.reset(); },
         Backlog::Wake::InputEnded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = Backlog::make(100);
        Pipe input;
        Backlog::Hold kept = b->take(40, Backlog::For::Line);  // stays: the room case ends at 50, not at 0
        Backlog::Hold h = b->take(61, Backlog::For::Line);
        auto waited = std::async(std::launch::async, [&] { return b->wait_for_room(input.read.get()); });
        EXPECT_TRUE(qvtest::eventually([&] { return b->waiting(); }));
        // Down below the mark, not to half of it: the wait goes on.
        h = b->take(20, Backlog::For::Line);
        EXPECT_EQ(b->held(), 60u);
        EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
        EXPECT_TRUE(b->waiting());
        c.act(*b, h, input);
        EXPECT_EQ(waited.wait_for(60s), std::future_status::ready);
        b->release();  // a wait its wake did not end ends here, as Released
        EXPECT_EQ(waited.get(), c.wake);
        EXPECT_FALSE(b->waiting());
    }
}

TEST(Backlog, AReleasedBacklogNeverHoldsAWaitAgain) {
    auto b = Backlog::make(10);
    Backlog::Hold h = b->take(1000, Backlog::For::Line);
    b->release();
    b->release();  // harmless
    EXPECT_EQ(b->wait_for_room(-1), Backlog::Wake::Released);
    EXPECT_EQ(b->wait_for_room(-1), Backlog::Wake::Released);
}

// A waiter that asks is told, once in its wait, when the events alone hold more than half
// the mark, so the wait lasts until the host reads; a wait that the lines the loop has yet
// to handle hold tells nothing, however large they are.
TEST(Backlog, AWaitTellsWhenTheEventsAloneHoldIt) {
    struct Case {
        const char* what;
        std::size_t line, event_before, event_during;  // the bytes held for each
        bool told;
    };
    const Case cases[] = {
        {"lines alone", 150, 0, 0, false},
        {"lines and a few events", 101, 50, 0, false},
        {"events over half the mark as it begins", 0, 101, 0, true},
        {"events that come to it while it waits", 101, 0, 51, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = Backlog::make(100);
        Backlog::Hold line = c.line ? b->take(c.line, Backlog::For::Line) : nullptr;
        Backlog::Hold before = c.event_before ? b->take(c.event_before, Backlog::For::Event) : nullptr;
        EXPECT_EQ(b->unread(), c.event_before);
        std::atomic<int> told{0};
        auto waited = std::async(std::launch::async, [&] { return b->wait_for_room(-1, [&] { ++told; }); });
        EXPECT_TRUE(qvtest::eventually([&] { return b->waiting(); }));
        Backlog::Hold during = c.event_during ? b->take(c.event_during, Backlog::For::Event) : nullptr;
        if (c.told) {
            EXPECT_TRUE(qvtest::eventually([&] { return told.load() > 0; }));
        }
        // The loop handles its lines: a wait the events hold goes on.
        line.reset();
        if (c.told) {
            EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
            before.reset();
            during.reset();
        }
        EXPECT_EQ(waited.wait_for(60s), std::future_status::ready);
        b->release();  // a wait left by a failure above ends here
        EXPECT_EQ(waited.get(), Backlog::Wake::Room);
        EXPECT_EQ(told.load(), c.told ? 1 : 0);
        before.reset();
        during.reset();
        EXPECT_EQ(b->unread(), 0u);
        EXPECT_EQ(b->held(), 0u);
    }
}
