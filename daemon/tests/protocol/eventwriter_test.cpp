// The event writer: one line per event in send order, nothing after an op's done until
// the op begins again, depth warnings, and a bounded shutdown.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "backlog.h"
#include "eventlines.h"
#include "eventwriter.h"
#include "jsonx.h"
#include "protocol.h"
#include "qvtest/support.h"
#include "stalled_writes.h"

using namespace vornd;
using namespace vornd::protocol;
using namespace std::chrono_literals;
using nlohmann::json;
using vorndtest::LineReader;
using vorndtest::Pipe;

namespace {

// Direct warnings, collected from the writer's thread.
struct Warnings {
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lk(mu);
        return lines;
    }
};

EventWriter::Options options(int fd, const std::shared_ptr<Warnings>& w, std::chrono::milliseconds wait = 3000ms) {
    EventWriter::Options o;
    o.out_fd = fd;
    o.drain_wait = wait;
    o.warn = [w](std::string_view s) {
        std::lock_guard<std::mutex> lk(w->mu);
        w->lines.emplace_back(s);
    };
    return o;
}

json event(const char* ev, std::optional<std::string> op_id, int n = 0) {
    json e = {{"ev", ev}, {"n", n}};
    if (op_id) e["op_id"] = *op_id;
    return e;
}

// Fills the pipe so that the next write blocks.
void fill(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string junk(4096, 'x');
    while (::write(fd, junk.data(), junk.size()) > 0) {
    }
    ::fcntl(fd, F_SETFL, flags);
}

}  // namespace

TEST(EventWriter, NothingOfAnOpAfterItsDoneUntilTheOpBeginsAgain) {
    Pipe p;
    auto warns = std::make_shared<Warnings>();
    {
        EventWriter w(options(p.write.get(), warns));
        w.event(event("page", "a", 1));
        w.event(event("done", "a"));
        w.event(event("page", "a", 2));                 // dropped
        w.event(json{{"op_id", "a"}, {"ev", 5}});      // dropped, no string "ev"
        w.event(event("done", "a", 3));                 // a second done is late too
        w.event(event("page_count", std::nullopt, 4));  // op-less events always pass
        w.event(json{{"ev", "x"}, {"op_id", 7}});      // an op_id that is no string never counts
        w.begin("a");
        w.event(event("page", "a", 5));
        w.event(event("done", "a", 6));
        w.shutdown();
        w.shutdown();  // harmless
    }
    p.write.reset();
    LineReader r(p.read.get());
    EXPECT_EQ(r.rest(), (std::vector<std::string>{
                            R"({"ev":"page","n":1,"op_id":"a"})",
                            R"({"ev":"done","n":0,"op_id":"a"})",
                            R"({"ev":"page_count","n":4})",
                            R"({"ev":"x","op_id":7})",
                            R"({"ev":"page","n":5,"op_id":"a"})",
                            R"({"ev":"done","n":6,"op_id":"a"})",
                        }));
    EXPECT_EQ(warns->get(), (std::vector<std::string>{
                                "[vornd] dropped event after done for op a: page\n",
                                "[vornd] dropped event after done for op a: ?\n",
                                "[vornd] dropped event after done for op a: done\n",
                            }));
}

TEST(EventWriter, RemembersTheLast4096FinishedOps) {
    Pipe p;
    auto warns = std::make_shared<Warnings>();
    std::thread drain;
    std::vector<std::string> lines;
    drain = std::thread([&] { lines = LineReader(p.read.get()).rest(10s); });
    {
        EventWriter w(options(p.write.get(), warns));
        for (int i = 0; i <= 4096; ++i) w.event(event("done", "op" + std::to_string(i)));
        w.event(event("page", "op0", 1));  // forgotten: written
        w.event(event("page", "op1", 2));  // still remembered: dropped
        w.shutdown();
    }
    p.write.reset();
    drain.join();
    ASSERT_EQ(lines.size(), 4098u);
    EXPECT_EQ(lines.back(), R"({"ev":"page","n":1,"op_id":"op0"})");
    std::vector<std::string> dropped;
    for (const auto& w : warns->get())
        if (w.starts_with("[vornd] dropped")) dropped.push_back(w);
    EXPECT_EQ(dropped, std::vector<std::string>{"[vornd] dropped event after done for op op1: page\n"});
}

TEST(EventWriter, WarnsAtQueueDepthAndAbandonsAStuckHostWithinItsBound) {
    Pipe p;
    auto warns = std::make_shared<Warnings>();
    auto w = std::make_unique<EventWriter>(options(p.write.get(), warns, 1000ms));
    fill(p.write.get());
    w->event(event("page_count", std::nullopt, 0));
    // The thread has taken it and now blocks on the full pipe.
    ASSERT_TRUE(qvtest::eventually([&] { return w->depth() == 0; }));
    for (int i = 1; i <= 999; ++i) w->event(event("page_count", std::nullopt, i));
    EXPECT_TRUE(warns->get().empty()) << "depth 999 is no threshold";
    w->event(event("page_count", std::nullopt, 1000));
    w->event(event("page_count", std::nullopt, 1001));
    EXPECT_EQ(warns->get(), std::vector<std::string>{"[vornd] stdout writer queue depth reached 1000 \xE2\x80\x94 is the "
                                                     "host still reading stdout?\n"});

    auto t0 = std::chrono::steady_clock::now();
    w->shutdown();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 20s);  // a hang guard
    EXPECT_GE(took, 1000ms);
    ASSERT_EQ(warns->get().size(), 2u);
    EXPECT_EQ(warns->get()[1],
              "[vornd] stdout writer did not drain (the host read nothing for 1s); abandoning writer thread\n");
    // A second shutdown does not wait for the writer again.
    t0 = std::chrono::steady_clock::now();
    w->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
    EXPECT_EQ(warns->get().size(), 2u);

    // Once the host reads again, the abandoned thread still writes everything, in order.
    LineReader r(p.read.get());
    std::string last;
    int count = 0;
    while (count < 1002) {
        auto line = r.next(5s);
        ASSERT_TRUE(line);
        if (line->find("\"ev\":\"page_count\"") == std::string::npos) continue;
        last = *line;
        ++count;
    }
    EXPECT_EQ(last, R"({"ev":"page_count","n":1001})");
    w.reset();
}

// A host that reads on, however slowly, keeps the shutdown writing until the last line
// is out, long past the bound: the bound counts only while the output takes nothing.
// A long line shows its progress too, as the host takes it piece by piece.
TEST(EventWriter, ShutdownWritesOnWhileTheHostReadsHoweverSlowly) {
    const struct Case {
        const char* what;
        int events;
        std::size_t text;  // the bytes of each event's text
    } cases[] = {{"many lines", 200, 2048}, {"one long line", 1, std::size_t{512} << 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pipe p;
        auto warns = std::make_shared<Warnings>();
        const std::chrono::milliseconds bound = 1000ms;
        auto w = std::make_unique<EventWriter>(options(p.write.get(), warns, bound));
        for (int i = 0; i < c.events; ++i) w->event(json{{"ev", "page"}, {"n", i}, {"text", std::string(c.text, 'x')}});
        // The host takes a page of bytes every 20 ms: the whole takes seconds.
        std::vector<std::string> lines;
        std::thread host([&] {
            std::string got;
            char buf[4096];
            while (static_cast<int>(lines.size()) < c.events) {
                const ssize_t n = ::read(p.read.get(), buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
                for (std::size_t nl; (nl = got.find('\n')) != std::string::npos; got.erase(0, nl + 1))
                    lines.push_back(got.substr(0, nl));
                std::this_thread::sleep_for(20ms);  // the host's own pace
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        w->shutdown();
        const auto took = std::chrono::steady_clock::now() - t0;
        host.join();  // an abandoned writer still writes them all to this host
        w.reset();
        EXPECT_TRUE(warns->get().empty()) << warns->get().front();
        EXPECT_GT(took, bound) << "the host took its lines sooner than the test means";
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.events));
        EXPECT_EQ(json::parse(lines.back()).value("n", -1), c.events - 1);
    }
}

TEST(EventWriter, AFullNonBlockingStdoutDelaysEventsWithoutLosingThem) {
    Pipe p;
    fill(p.write.get());
    ::fcntl(p.write.get(), F_SETFL, ::fcntl(p.write.get(), F_GETFL) | O_NONBLOCK);
    auto warns = std::make_shared<Warnings>();
    std::vector<std::string> lines;
    {
        EventWriter w(options(p.write.get(), warns));
        for (int i = 0; i < 3; ++i) w.event(event("page_count", std::nullopt, i));
        // The writer holds the first event while the pipe is full.
        ASSERT_TRUE(qvtest::eventually([&] { return w.depth() < 3; }));
        std::thread reader([&] { lines = LineReader(p.read.get()).rest(2s); });
        w.shutdown();
        p.write.reset();
        reader.join();
    }
    ASSERT_EQ(lines.size(), 3u);  // the first one behind the filler bytes
    EXPECT_TRUE(lines[0].ends_with(R"({"ev":"page_count","n":0})"));
    EXPECT_EQ(lines[2], R"({"ev":"page_count","n":2})");
}

// An event holds its bytes in the session's backlog from its send until it is written
// (or dropped as late): a host that does not read keeps them held, and the reader waiting
// on the backlog is woken once the host has read enough of them.
TEST(EventWriter, AnEventHoldsItsBytesInTheBacklogUntilItIsWritten) {
    ::signal(SIGPIPE, SIG_IGN);  // a failure below may leave the writer to a closed pipe
    Pipe p;
    auto warns = std::make_shared<Warnings>();
    auto backlog = Backlog::make(2000);
    auto o = options(p.write.get(), warns);
    o.backlog = backlog;
    EventWriter w(o);
    fill(p.write.get());
    w.event(event("page_count", std::nullopt, 0));
    // The thread has taken it and now blocks on the full pipe.
    ASSERT_TRUE(qvtest::eventually([&] { return w.depth() == 0; }));
    std::size_t lines = jsonx::dump(event("page_count", std::nullopt, 0)).size() + 1;
    for (int i = 1; i <= 40; ++i) {
        const json e = event("page", "a", i);
        lines += jsonx::dump(e).size() + 1;
        w.event(e);
    }
    w.event(event("done", "a"));
    w.event(event("page", "a", 99));  // late: dropped, and its bytes given back with it
    EXPECT_GE(backlog->held(), lines);
    EXPECT_LT(backlog->held(), lines + 42 * 512) << "more than the lines and their records";
    auto waited = std::async(std::launch::async, [&] { return backlog->wait_for_room(-1); });
    EXPECT_TRUE(qvtest::eventually([&] { return backlog->waiting(); }));
    // The host reads: the reader may go on long before everything is written.
    std::vector<std::string> got;
    std::thread host([&] { got = LineReader(p.read.get()).rest(60s); });
    EXPECT_EQ(waited.wait_for(60s), std::future_status::ready);
    backlog->release();  // a wait left by a failure above ends here
    EXPECT_EQ(waited.get(), Backlog::Wake::Room);
    w.shutdown();
    EXPECT_EQ(backlog->held(), 0u) << "every event written or dropped has given its bytes back";
    p.write.reset();
    host.join();
    ASSERT_EQ(got.size(), 42u);  // the first one behind the filler bytes
    EXPECT_EQ(got.back(), R"({"ev":"done","n":0,"op_id":"a"})");
}

// Events whose text is most of what they hold (64 KiB lines, where the queue's own record
// is a few hundred bytes) hold that text in the backlog until written: a host that does not
// read them holds the reader for their bytes, not for their count.
TEST(EventWriter, AnEventsTextCountsInTheBacklog) {
    ::signal(SIGPIPE, SIG_IGN);  // a failure below may leave the writer to a closed pipe
    Pipe p;
    auto warns = std::make_shared<Warnings>();
    constexpr std::size_t kText = std::size_t{64} << 10;
    constexpr int kEvents = 16;
    auto backlog = Backlog::make(kEvents * kText / 2);
    auto o = options(p.write.get(), warns);
    o.backlog = backlog;
    EventWriter w(o);
    fill(p.write.get());
    std::size_t lines = 0;
    for (int i = 0; i < kEvents; ++i) {
        const json e = {{"ev", "page"}, {"n", i}, {"text", std::string(kText, 'x')}};
        lines += jsonx::dump(e).size() + 1;
        w.event(e);
    }
    // The thread has taken the first and blocks on the full pipe; all of them still hold.
    ASSERT_TRUE(qvtest::eventually([&] { return w.depth() == kEvents - 1; }));
    EXPECT_GE(backlog->held(), lines);
    EXPECT_LT(backlog->held(), lines + kEvents * 512) << "more than the lines and their records";
    EXPECT_EQ(backlog->unread(), backlog->held());
    EXPECT_GT(backlog->held(), backlog->mark());
    std::vector<std::string> got;
    std::thread host([&] { got = LineReader(p.read.get()).rest(60s); });
    w.shutdown();
    EXPECT_EQ(backlog->held(), 0u) << "every event written has given its bytes back";
    p.write.reset();
    host.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents));  // the first one behind the filler bytes
    EXPECT_EQ(json::parse(got.back()).value("n", -1), kEvents - 1);
    EXPECT_TRUE(warns->get().empty());
}

TEST(EventWriter, ABrokenStdoutLosesEventsButShutsDownPromptly) {
    ::signal(SIGPIPE, SIG_IGN);
    Pipe p;
    p.read.reset();
    auto warns = std::make_shared<Warnings>();
    EventWriter w(options(p.write.get(), warns));
    for (int i = 0; i < 100; ++i) w.event(event("page_count", std::nullopt, i));
    auto t0 = std::chrono::steady_clock::now();
    w.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(warns->get().empty());
}

// An output whose writes take nothing and give no error loses its events, as a broken one
// does, and does not hold the writer: it drains and stops when told, well within its bound.
// Asked again for ever, such a write would hold the writer until shutdown gave it up.
TEST(EventWriter, AnOutputWhoseWritesTakeNothingDoesNotHoldTheWriter) {
    const auto run = vornd_test::with_stalled_writes([] {
        Pipe p;
        auto warns = std::make_shared<Warnings>();
        {
            EventWriter w(options(p.write.get(), warns, 60s));
            for (int i = 0; i < 3; ++i) w.event(event("page_count", std::nullopt, i));
            w.shutdown();
        }
        std::string said;
        for (const auto& line : warns->get()) said += line;
        return said;
    });
    if (!run.refused.empty()) QVTEST_SKIP_MISSING(run.refused);
    ASSERT_TRUE(run.reported) << run.text;
    EXPECT_EQ(run.text, "") << "the writer's warnings";
}
