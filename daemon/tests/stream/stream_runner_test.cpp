// The stream job runner: the Done event, waiting for predecessors, stuck predecessors,
// retiring a job at every stage, and Retired::wait.
#include <gtest/gtest.h>

#include <atomic>

#include "qvtest/support.h"
#include "stream.h"
#include "stream_fixture.h"

using namespace stream_test;
using vornd::Error;
using vornd::Status;
using vornd::stream::JobInputs;
using vornd::stream::Retired;
using vornd::stream::spawn_job;
using vornd::stream::StreamJob;
using vornd::stream::StreamTiming;

namespace {

// A body that runs until its kill switch trips (or `release` is set), then returns.
vornd::stream::JobBody until_released(std::shared_ptr<std::atomic<bool>> release,
                                      std::shared_ptr<std::atomic<bool>> ran = nullptr) {
    // The flags are captured as shared pointers because the body runs on the job's own thread and
    // must not depend on the test's locals still being there.
    return [release, ran](JobInputs& in) -> Status {
        // Set before the loop, so a test that sees it knows that the body has been entered. The
        // pointer may be null when the caller doesn't care.
        if (ran) *ran = true;
        while (!in.kill.tripped() && !*release) std::this_thread::sleep_for(2ms);
        // A tripped switch also ends in a good status, so a missing Done event after a retirement
        // is not due to an error from the body.
        return {};
    };
}

TEST(StreamRunner, AJobWithoutPredecessorsRunsAndReportsDone) {
    Collector c;
    // The body reports only through in.stats; the runner carries these values over into the Done
    // event checked below.
    auto job = spawn_job("a1", vornd::stream::new_shared_state(), {}, c.deliver(), [](JobInputs& in) -> Status {
        in.stats.pages = 3;
        in.stats.published = {0, 2};
        in.stats.suppressed = 1;
        return {};
    });
    ASSERT_TRUE(qvtest::eventually([&] { return c.done().has_value(); }));
    auto d = *c.done();
    EXPECT_TRUE(d.ok);
    EXPECT_FALSE(d.reason);
    EXPECT_EQ(d.auth_id, "a1");
    EXPECT_EQ(d.pages, 3u);
    EXPECT_EQ(d.published, (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(d.suppressed, 1u);
    EXPECT_FALSE(d.shiplog_attested);  // never read a ship log: absent, not 0
    EXPECT_FALSE(d.shiplog_mismatched);
    EXPECT_TRUE(std::move(job).retire().wait(2s));
    // Retiring a job that has already reported adds no second event.
    EXPECT_EQ(c.size(), 1u);
}

// "timed out" stands only in the inner cause, not in the context put around it, so the reason code
// has to come from the whole error chain.
TEST(StreamRunner, AFailedBodyReportsItsReasonCode) {
    Collector c;
    auto job = spawn_job("a1", vornd::stream::new_shared_state(), {}, c.deliver(), [](JobInputs& in) -> Status {
        // This flag is what makes the ship log counts present in the event: mismatched, never set
        // here, is then reported as 0, where the test above gets no value at all.
        in.stats.shiplog_seen = true;
        in.stats.shiplog_attested = 2;
        return Error::msg("cause timed out").context("rendering batch of 1 page(s) ending at page 1");
    });
    ASSERT_TRUE(qvtest::eventually([&] { return c.done().has_value(); }));
    EXPECT_FALSE(c.done()->ok);
    EXPECT_EQ(c.done()->reason, "stream:timeout");
    EXPECT_EQ(c.done()->shiplog_attested, 2u);
    EXPECT_EQ(c.done()->shiplog_mismatched, 0u);
}

TEST(StreamRunner, APredecessorThatEndsSoonIsWaitedFor) {
    Collector first, second;
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto state = vornd::stream::new_shared_state();
    // The predecessor is retired but its body ignores nothing: it ends 100 ms later.
    auto slow = spawn_job("a1", state, {}, first.deliver(), [](JobInputs&) -> Status {
        // Long enough that the second job starts while this body is normally still running, and
        // far below the wait allowed for predecessors.
        std::this_thread::sleep_for(100ms);
        return {};
    });
    std::vector<Retired> before;
    // Retiring hands over the job's remains without waiting for the thread; the new job takes
    // ownership of them and does the waiting.
    before.push_back(std::move(slow).retire());
    auto job = spawn_job("a2", state, std::move(before), second.deliver(), until_released(release, ran));
    // The second body sets this flag only once it is let in, after the wait for its predecessor.
    ASSERT_TRUE(qvtest::eventually([&] { return ran->load(); }));
    *release = true;
    ASSERT_TRUE(qvtest::eventually([&] { return second.done().has_value(); }));
    EXPECT_TRUE(second.done()->ok);
    EXPECT_EQ(first.size(), 0u);  // a retired job reports nothing
}

TEST(StreamRunner, AStuckPredecessorEndsTheNewJobAndMovesToItsGraveyard) {
    Collector first, second;
    auto state = vornd::stream::new_shared_state();
    auto hold = std::make_shared<std::atomic<bool>>(false);
    // A body that ignores its kill switch until the test lets it go.
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto stuck = spawn_job("a1", state, {}, first.deliver(), [hold, started](JobInputs&) -> Status {
        *started = true;
        while (!*hold) std::this_thread::sleep_for(2ms);
        return {};
    });
    // Waits until the body is in its loop, so that the job retired next really is stuck.
    ASSERT_TRUE(qvtest::eventually([&] { return started->load(); }));
    std::vector<Retired> before;
    before.push_back(std::move(stuck).retire());
    StreamTiming t;
    // Shortened so that the new job gives up quickly; the body above holds on until the test
    // releases it.
    t.predecessor_wait = 200ms;
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // The release flag is already true: were this body run by mistake, it would set ran and return
    // at once, and the check on ran would fail without a hang.
    auto job = spawn_job("a2", state, std::move(before), second.deliver(),
                         until_released(std::make_shared<std::atomic<bool>>(true), ran), t);
    ASSERT_TRUE(qvtest::eventually([&] { return second.done().has_value(); }));
    auto d = *second.done();
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.reason, "stream:predecessor_stuck");
    // The body never ran, so the event carries empty stats.
    EXPECT_EQ(d.pages, 0u);
    EXPECT_TRUE(d.published.empty());
    EXPECT_FALSE(*ran);
    Retired r = std::move(job).retire();
    // The new job's own thread has reported and has little left to do, but the wait covers the
    // predecessors it took over too.
    EXPECT_FALSE(r.wait(50ms));  // its graveyard holds the stuck job
    *hold = true;
    // A wait that ran out of time can be repeated on the same handle, and succeeds once the stuck
    // body has returned.
    EXPECT_TRUE(r.wait(2s));
}

TEST(StreamRunner, RetiringAJobWaitingForItsPredecessorsNeverRunsItsBody) {
    Collector first, second;
    auto state = vornd::stream::new_shared_state();
    auto hold = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto stuck = spawn_job("a1", state, {}, first.deliver(), [hold, started](JobInputs&) -> Status {
        *started = true;
        while (!*hold) std::this_thread::sleep_for(2ms);
        return {};
    });
    ASSERT_TRUE(qvtest::eventually([&] { return started->load(); }));
    std::vector<Retired> before;
    before.push_back(std::move(stuck).retire());
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto job = spawn_job("a2", state, std::move(before), second.deliver(),
                         until_released(std::make_shared<std::atomic<bool>>(true), ran));
    // Telemetry can be asked for while the job is still waiting: no warm state yet, and no
    // fallbacks counted.
    EXPECT_FALSE(job.warm_telemetry().warm_state);
    EXPECT_EQ(job.warm_telemetry().cold_fallbacks, 0u);
    // Gives the job time to enter its wait, so the retirement interrupts that wait and doesn't
    // come before it.
    std::this_thread::sleep_for(60ms);
    const auto t0 = std::chrono::steady_clock::now();
    Retired r = std::move(job).retire();
    // The wait stops within a slice; the unfinished predecessor stays in the graveyard.
    EXPECT_FALSE(r.wait(300ms));
    // The time covers retire() as well as the 300ms wait, so a retirement that blocked on the
    // stuck predecessor would show here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    *hold = true;
    EXPECT_TRUE(r.wait(2s));
    // Checked only after all threads have ended, when a late start of the body or a late event is
    // no longer possible.
    EXPECT_FALSE(*ran);
    EXPECT_EQ(second.size(), 0u);
}

TEST(StreamRunner, RetiringARunningBodySendsNothingAndEnds) {
    Collector c;
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // Nothing ever sets this release flag, so the body can end only through its kill switch, which
    // retiring must trip.
    auto job = spawn_job("a1", vornd::stream::new_shared_state(), {}, c.deliver(),
                         until_released(std::make_shared<std::atomic<bool>>(false), ran));
    ASSERT_TRUE(qvtest::eventually([&] { return ran->load(); }));
    Retired r = std::move(job).retire();
    EXPECT_TRUE(r.wait(2s));
    EXPECT_EQ(c.size(), 0u);
}

TEST(StreamRunner, WaitWithLimitZeroNeverBlocks) {
    Collector c;
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto job = spawn_job("a1", vornd::stream::new_shared_state(), {}, c.deliver(), until_released(release));
    Retired r = std::move(job).retire();
    const auto t0 = std::chrono::steady_clock::now();
    // Polls with a zero limit: a call returns false while the thread still runs. The 5s bound
    // turns a job that never ends into a failure instead of an endless loop.
    while (!r.wait(0ms)) {
        ASSERT_LT(std::chrono::steady_clock::now() - t0, 5s);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(r.wait(0ms));  // stays true once the thread was joined
}

}  // namespace
