// The raster-format probe against the fake preview driver in its modes.
#include <gtest/gtest.h>

#include <string_view>
#include <thread>

#include "host.h"
#include "qvtest/support.h"
#include "rasterprobe.h"

using namespace vornd;
using namespace vornd::project;
using namespace std::chrono_literals;

// A row passes when the whole RasterProbe compares equal, so a wrong list fails it even if the
// status is right. An answer of "unsupported", "failed" or "timeout" must come back with both
// lists empty.
TEST(RasterProbe, AnswersOfTheDriverBecomeStatuses) {
    struct Case {
        const char* mode;
        RasterProbe expected;
    };
    const Case cases[] = {
        {"ok", {{"png", "raw", "pdf"}, {"pdf-reasons", "pdf-flatten"}, "ok"}},
        {"png", {{"png", "raw"}, {}, "ok"}},
        {"unknown", {{}, {}, "unsupported"}},
        {"fail", {{}, {}, "failed"}},
        {"hang", {{}, {}, "timeout"}},
    };
    for (const auto& c : cases) {
        qvtest::ScopedEnv mode("FAKE_QUARVELLE_MODE", c.mode);
        // A driver that answers gets all the time a loaded (or sanitized) machine needs to
        // start it; only the hanging one is held to a short timeout, and the promise timed
        // is that the probe gives up on it soon after that timeout.
        const bool hangs = std::string_view(c.mode) == "hang";
        const auto timeout = hangs ? 300ms : 20000ms;
        // The clock starts before the probe call, so for the hanging row the measured time covers
        // the start of the driver, the 300 ms wait and the ending of the child. The 2 s bound
        // leaves about 1.7 s for the first and last of these.
        auto t0 = std::chrono::steady_clock::now();
        RasterProbe r = probe_raster_formats(vorndtest::fake_driver(), timeout, std::make_shared<ProbeChild>());
        EXPECT_EQ(r, c.expected) << c.mode;
        if (hangs) {
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << c.mode;
        }
    }
    // A program that cannot be started yields the same "failed" status as a driver that starts and
    // fails, so a caller handles both through the status.
    RasterProbe missing = probe_raster_formats("/nonexistent/quarvelle-headless", 300ms, std::make_shared<ProbeChild>());
    EXPECT_EQ(missing.status, "failed");

    // has() searches the second list, not the first: "png" is in the first list and still gives
    // false. It also depends on the status, as the same lists stop matching once the status is
    // "timeout".
    RasterProbe full{{"png", "raw", "pdf"}, {"pdf-reasons", "pdf-flatten"}, "ok"};
    EXPECT_TRUE(full.has("pdf-reasons"));
    EXPECT_TRUE(full.has("pdf-flatten"));
    EXPECT_FALSE(full.has("png"));
    full.status = "timeout";
    EXPECT_FALSE(full.has("pdf-reasons"));
}

// The driver hangs and its timeout is 10 s, far beyond the 2 s wait for the first answer. The
// "failed" that arrives must therefore come from stop(), since running out of time would be
// reported as "timeout".
TEST(RasterProbe, StopEndsARunningProbeAndTheThread) {
    qvtest::ScopedEnv mode("FAKE_QUARVELLE_MODE", "hang");
    auto child = std::make_shared<ProbeChild>();
    auto [tx, rx] = make_channel<RasterProbe>();
    std::thread t(probe_thread, std::move(tx), vorndtest::fake_driver(), 50ms, 10s, child);
    // This gives the thread time to start the driver, so that stop() meets a probe in progress.
    std::this_thread::sleep_for(200ms);
    auto t0 = std::chrono::steady_clock::now();
    child->stop();
    auto first = rx.recv_timeout(2s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, "failed");
    t.join();  // the thread ends at its next wait instead of probing again
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // The join comes first, so a second answer from a retry after the 50 ms interval would already
    // be in the channel here.
    EXPECT_FALSE(rx.try_recv());
    // The same ProbeChild is passed again: its stopped state outlasts the probe it ended, or this
    // hanging driver would give "timeout" after 1 s.
    EXPECT_EQ(probe_raster_formats(vorndtest::fake_driver(), 1s, child).status, "failed") << "stopped for good";
}

// "failed" and "timeout" lead to another attempt, while "ok" and "unsupported" end the thread. In
// the first row the thread gives up by itself after the fourth "failed".
TEST(RasterProbe, ThreadRetriesFailuresAtMostFourTimesAndStopsAtAFinalAnswer) {
    qvtest::TempDir dir;
    const auto log = dir / "starts";
    struct Case {
        const char* mode;
        std::vector<std::string> statuses;
        std::chrono::milliseconds timeout;  // long enough for an answering driver to start under load
    };
    const Case cases[] = {
        {"fail", {"failed", "failed", "failed", "failed"}, 20000ms},
        {"unknown", {"unsupported"}, 20000ms},
        {"hang-once", {"timeout", "ok"}, 3000ms},
    };
    for (const auto& c : cases) {
        // The log and the counter left by the previous row must go, so that the starts counted
        // below belong to this row alone.
        std::filesystem::remove(log);
        std::filesystem::remove(dir / "counter");
        qvtest::ScopedEnv mode("FAKE_QUARVELLE_MODE", c.mode);
        qvtest::ScopedEnv logged("FAKE_QUARVELLE_LOG", log.string());
        qvtest::ScopedEnv counter("FAKE_QUARVELLE_COUNTER", (dir / "counter").string());
        auto [tx, rx] = make_channel<RasterProbe>();
        std::thread t(probe_thread, std::move(tx), vorndtest::fake_driver(), 30ms, c.timeout,
                      std::make_shared<ProbeChild>());
        // The join also checks that the thread ends without a stop(). Draining the channel after
        // it sees the complete list of answers.
        t.join();
        std::vector<std::string> got;
        while (auto r = rx.try_recv()) got.push_back(r->status);
        EXPECT_EQ(got, c.statuses) << c.mode;
        std::string starts = qvtest::read_file(log);
        // The driver's log has one line for a start, so the number of newlines must match the
        // number of answers: four for "fail", one for "unknown", two for "hang-once".
        EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), static_cast<long>(c.statuses.size())) << c.mode;
        EXPECT_NE(starts.find("start --raster-formats"), std::string::npos);
    }
}

TEST(RasterProbe, RetryIntervalFromTheEnvironment) {
    struct Case {
        const char* value;
        long ms;
    };
    // Surrounding white space and a single plus sign are accepted. A unit suffix, a minus sign, a
    // second plus, an empty value and a number too large to hold fall back to the 30000 ms used
    // when the variable is unset, which the null row stands for.
    const Case cases[] = {{nullptr, 30000}, {"+500", 500}, {" 250 ", 250}, {"\t+250\n", 250}, {"5s", 30000},
                          {"-5", 30000},    {"abc", 30000}, {"", 30000},   {"++5", 30000},    {"99999999999999999999999", 30000}};
    for (const auto& c : cases) EXPECT_EQ(probe_retry_from(c.value).count(), c.ms) << (c.value ? c.value : "unset");
}
