// The server's side of page streaming: stream_start when an authoritative job starts,
// stream_page and stream_done from the tail's events (stale ones dropped), stream_done of
// a killed tail, the shown pages that a tail's end forgets, and the one-page files that
// stay while a host may show them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "box.h"
#include "fd.h"
#include "outcome.h"
#include "owndir.h"
#include "qvtest/support.h"
#include "scheduler.h"
#include "session_fixture.h"
#include "stream.h"

using namespace session_test;
using vornd::auth::SchedEvent;
using vornd::stream::StreamEvent;

namespace {

// An open session with an authoritative scheduler (xelatex on PATH) whose tails never
// give up waiting for their output on their own.
struct StreamSession {
    qvtest::TempDir state{"v8-stream"};
    DriverDir d;
    Session s;
    explicit StreamSession(std::uint32_t min_pages = 0)
        : s(state.path(), d, {.disable_fast = true, .stream_min_pages = min_pages, .stream_grace = 3600s}) {
        s.send(Session::open("o", "p"));
        auto r = s.done("o");
        EXPECT_TRUE(r && (*r)["ok"] == true) << (r ? r->dump() : "no open reply");
    }
    bool has_scheduler() {
        for (const auto& e : s.seen)
            if (e.value("op_id", "") == "o" && e.value("ev", "") == "done") return e.value("auth_scheduler", false);
        return false;
    }
    template <class E>
    void sched(E e) {
        s.server->handle(vornd::server::Msg::Sched{vornd::make_box<SchedEvent>(SchedEvent{std::move(e)})});
    }
    void stream(std::uint64_t serial, StreamEvent e) {
        s.server->handle(vornd::server::Msg::Stream{serial, vornd::make_box<StreamEvent>(std::move(e))});
    }
    // The events written since the last call: at least `expected` of them (waiting for
    // them as long as a loaded machine needs), then whatever else comes in a short while.
    std::vector<json> events(std::size_t expected = 0) {
        const std::size_t before = s.seen.size();
        s.wait([&] { return s.seen.size() >= before + expected; }, 30s);
        s.settle(50ms);
        return {s.seen.begin() + static_cast<std::ptrdiff_t>(before), s.seen.end()};
    }
};

// Whether a thread of this process has the name `name`.
bool has_thread(const std::string& name) {
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/self/task", ec))
        if (qvtest::proc_file_text(t.path() / "comm") == name + "\n") return true;
    return false;
}

// Without xelatex there is no authoritative scheduler; with it, its absence is a fault.
#define REQUIRE_SCHEDULER(a)                                               \
    if (!(a).has_scheduler()) {                                            \
        QVTEST_REQUIRE_PROGRAM("xelatex");                                 \
        FAIL() << "no authoritative scheduler, though xelatex is on PATH"; \
    }

StreamEvent page(const std::string& auth_id, std::uint32_t index, std::vector<std::uint8_t> norm = {1, 2}) {
    StreamEvent::Page p;
    p.auth_id = auth_id;
    p.pdf_path = "/s/pages/p" + std::to_string(index) + "-" + auth_id + ".pdf";
    p.norm = std::move(norm);
    p.renderer = "warm";
    p.cut = "slow";
    p.ship_ms = 5;
    p.render_ms = 7;
    p.convert_ms = 6;
    p.page = index;
    p.xdv_pages = index + 1;
    return StreamEvent{std::move(p)};
}

TEST(SessionStream, StartPageAndDoneGoldens) {
    StreamSession a;
    REQUIRE_SCHEDULER(a);
    a.events();
    a.sched(SchedEvent::Started{std::nullopt, "a1", "e1"});
    auto ev = a.events(2);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1], json::parse(R"({"ev":"stream_start","auth_id":"a1","covered_edit_id":"e1",
        "baseline_pages":0,"min_pages":0,"mode":"auth","feed":"xdv"})"));

    a.stream(1, page("a1", 4));
    ev = a.events(1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], json::parse(R"({"ev":"stream_page","auth_id":"a1","covered_edit_id":"e1","page":4,
        "pdf_path":"/s/pages/p4-a1.pdf","xdv_pages":5,"ship_ms":5,"render_ms":7,"convert_ms":6,
        "renderer":"warm","cut":"slow","provisional":true})"));

    // Stale events change nothing: another serial, another auth id.
    a.stream(7, page("a1", 1));
    a.stream(1, page("a0", 1));
    EXPECT_TRUE(a.events().empty());

    StreamEvent::Done d;
    d.auth_id = "a1";
    d.published = {4};
    d.pages = 9;
    d.wall_ms = 30;
    a.stream(1, StreamEvent{d});
    ev = a.events(1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], json::parse(R"({"ev":"stream_done","auth_id":"a1","covered_edit_id":"e1","ok":true,"pages":9,
        "published":[4],"suppressed":0,"wall_ms":30})"));

    // After the Done, a late page of the same stream is dropped.
    a.stream(1, page("a1", 5));
    EXPECT_TRUE(a.events().empty());
}

TEST(SessionStream, DoneWithItsOptionalMembers) {
    StreamSession a;
    REQUIRE_SCHEDULER(a);
    a.sched(SchedEvent::Started{std::nullopt, "a1", "e1"});
    a.events();
    StreamEvent::Done d;
    d.auth_id = "a1";
    d.ok = false;
    d.reason = "stream:no_xdv";
    d.warm_state = "warm";
    d.cold_fallbacks = 0;
    d.cut_state = "disabled:x";
    d.cut_fallbacks = 2;
    d.shiplog_attested = 3;
    d.shiplog_mismatched = 0;
    d.suppressed = 4;
    a.stream(1, StreamEvent{d});
    auto ev = a.events(1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], json::parse(R"({"ev":"stream_done","auth_id":"a1","covered_edit_id":"e1","ok":false,
        "reason":"stream:no_xdv","pages":0,"published":[],"suppressed":4,"warm_state":"warm","cold_fallbacks":0,
        "cut_state":"disabled:x","cut_fallbacks":2,"shiplog_attested":3,"shiplog_mismatched":0,"wall_ms":0})"));
}

TEST(SessionStream, AKilledTailReportsWhatItDelivered) {
    StreamSession a;
    REQUIRE_SCHEDULER(a);
    a.sched(SchedEvent::Started{std::nullopt, "a1", "e1"});
    a.stream(1, page("a1", 0));
    a.stream(1, page("a1", 2));
    a.events();
    vornd::auth::AuthOutcome o;
    o.ok = false;
    a.sched(SchedEvent::Failed{"a1", "e1", o});
    auto ev = a.events();
    auto done = of_kind(ev, "stream_done");
    ASSERT_EQ(done.size(), 1u);
    const json& e = done[0];
    EXPECT_EQ(e["ok"], false);
    EXPECT_EQ(e["reason"], "stream:superseded_by_auth");
    EXPECT_EQ(e["published"], json::array({0, 2}));
    EXPECT_EQ(e["covered_edit_id"], "e1");
    for (const char* k : {"pages", "suppressed", "wall_ms"}) EXPECT_FALSE(e.contains(k)) << k;
    for (const auto& [k, v] : e.items()) EXPECT_FALSE(v.is_null()) << k;
    // A second kill has neither a tail nor a record: nothing more.
    a.sched(SchedEvent::Failed{"a1", "e1", o});
    EXPECT_TRUE(of_kind(a.events(), "stream_done").empty());
}

TEST(SessionStream, AJobBelowTheMinimumNeverStreams) {
    StreamSession a(24);
    REQUIRE_SCHEDULER(a);
    a.sched(SchedEvent::Started{std::nullopt, "a1", "e1"});
    EXPECT_TRUE(of_kind(a.events(), "stream_start").empty());
}

// The names in the session's pages folder.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST(SessionStream, OnlyThePagesOfTheNewestOkJobAndOfTheRunningJobStay) {
    StreamSession a;
    REQUIRE_SCHEDULER(a);
    const fs::path pages = fs::canonical(a.state.path()) / "p" / "stream" / "pages";
    std::uint64_t serial = 0;  // each start below starts a tail: 1, 2, ...
    auto start = [&](const std::string& id, std::optional<std::string> superseded = std::nullopt) {
        a.sched(SchedEvent::Started{std::move(superseded), id, "e" + id});
        ++serial;
    };
    // What a tail does: the page's file, then its event.
    auto streamed = [&](const std::string& id, std::uint32_t index) {
        const fs::path file = vornd::stream::page_file(pages, index, id);
        qvtest::write_file(file, "%PDF-1.5 page " + std::to_string(index));
        auto e = page(id, index);
        std::get<StreamEvent::Page>(e.v).pdf_path = file;
        a.stream(serial, std::move(e));
    };
    vornd::auth::AuthOutcome ok, failed;
    ok.ok = true;
    failed.ok = false;

    struct Step {
        const char* what;
        std::function<void()> act;
        std::set<std::string> left;
    };
    const std::vector<Step> steps = {
        {"a running job keeps its pages",
         [&] {
             start("a1");
             for (std::uint32_t i : {0u, 1u, 2u}) streamed("a1", i);
         },
         {"p0-a1.pdf", "p1-a1.pdf", "p2-a1.pdf"}},
        {"and keeps them once it answered ok",
         [&] {
             a.sched(SchedEvent::Done{"a1", "ea1", ok, nullptr});
         },
         {"p0-a1.pdf", "p1-a1.pdf", "p2-a1.pdf"}},
        {"the next job's pages come beside them",
         [&] {
             start("a2");
             for (std::uint32_t i : {0u, 1u}) streamed("a2", i);
         },
         {"p0-a1.pdf", "p1-a1.pdf", "p2-a1.pdf", "p0-a2.pdf", "p1-a2.pdf"}},
        {"a failed job's pages go with its failure",
         [&] {
             a.sched(SchedEvent::Failed{"a2", "ea2", failed});
             // Its answer, and the next job's start, wait until its stopped tail has ended.
             EXPECT_TRUE(a.s.until([](const json& e) { return e.value("ev", "") == "auth_failed"; }, 30s));
         },
         {"p0-a1.pdf", "p1-a1.pdf", "p2-a1.pdf"}},
        {"a job stopped by a newer one loses its pages when the newer one starts",
         [&] {
             start("a3");
             streamed("a3", 0);
             start("a4", "a3");
             streamed("a4", 5);
         },
         {"p0-a1.pdf", "p1-a1.pdf", "p2-a1.pdf", "p5-a4.pdf"}},
        {"a newer job's ok answer takes the older one's pages",
         [&] {
             a.sched(SchedEvent::Done{"a4", "ea4", ok, nullptr});
         },
         {"p5-a4.pdf"}},
        {"a file no job of the two made goes at the next change",
         [&] {
             qvtest::write_file(pages / "p7-a3.pdf", "late");
             start("a5");
         },
         {"p5-a4.pdf"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        a.events();
        EXPECT_EQ(names_in(pages), step.left);
    }
    // Pages of a closed project no host can show.
    a.s.server->shutdown();
    EXPECT_FALSE(fs::exists(pages.parent_path()));
}

// What a tail keeps in the daemon's own folder beside the build folder between its batches.
const char* const kTailFiles[] = {"main.stream.xdv", "main.stream.pdf", "xdvipdfmx.stderr.txt"};

// A job that publishes nothing (it failed, or a cancel stopped it) answers once its
// stopped tail has ended and the tail's files are gone, which it may have written after the
// job took back what its runs wrote. A tail slow to end (here one held in the open of the
// job's .xdv, a fifo no engine writes, as a read from a stalled volume holds it) holds that
// answer and the scheduler's later events, and nothing else: the host's other ops are
// answered meanwhile.
TEST(SessionStream, AJobThatPublishesNothingWaitsForItsSlowTailWhileTheSessionAnswersItsOps) {
    QVTEST_REQUIRE_PROGRAM("xdvipdfmx");
    vornd::auth::AuthOutcome failed;
    failed.ok = false;
    // The job's events and the next start, each "<ev> <auth or op id>".
    auto told = [](const std::vector<json>& seen) {
        std::vector<std::string> out;
        for (const auto& e : seen) {
            const std::string ev = e.value("ev", "");
            const std::string op = e.value("op_id", "");
            if (ev == "auth_start" || ev == "auth_failed" ||
                (ev == "done" && (op == "c1" || op == "k1" || op == "after")))
                out.push_back(ev + " " + (op.empty() ? e.value("auth_id", "") : op));
        }
        return out;
    };
    struct Case {
        const char* what;
        std::function<void(StreamSession&)> end;
        std::vector<std::string> early, order;  // what comes before the tail ends, what in all
    } cases[] = {
        {"failed",
         [&](StreamSession& a) {
             a.sched(SchedEvent::Failed{"a1", "e1", failed});
         },
         {"auth_start a1"},
         {"auth_start a1", "auth_failed a1", "done c1", "auth_start a2"}},
        // As the scheduler's job ends, after the cancel stopped its tail with it.
        {"stopped by a cancel",
         [](StreamSession& a) {
             a.s.send({{"op", "cancel"}, {"op_id", "k1"}, {"scope", "auth"}});
             a.sched(SchedEvent::Stopped{"a1"});
         },
         {"auth_start a1", "done c1", "done k1"},
         {"auth_start a1", "done c1", "done k1", "auth_start a2"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        StreamSession a;
        REQUIRE_SCHEDULER(a);
        const fs::path build = a.s.project().dirs().build_tmp;
        const fs::path own = vornd::auth::own_dir(build);
        const fs::path xdv = build / "main.xdv";
        ASSERT_EQ(::mkfifo(xdv.c_str(), 0600), 0);
        a.s.send(Session::compile("c1", "e1", "auth"));
        a.sched(SchedEvent::Started{std::nullopt, "a1", "e1"});
        ASSERT_TRUE(a.s.wait([] { return qvtest::waits_on_a_fifo(::getpid(), "vornd-stream"); }, 60s))
            << "the tail never opened the .xdv";
        // As the tail, which made its folder as it began, writes them.
        for (const char* f : kTailFiles) qvtest::write_file(own / "stream" / f, "left by the tail");

        c.end(a);
        a.sched(SchedEvent::Started{std::nullopt, "a2", "e2"});
        // The host's ops meanwhile, each answered at once: the median of 20 within 100 ms
        // (a machine's load may hold the odd one), and all of them while the tail is held,
        // before the job's answer.
        std::vector<std::chrono::milliseconds> took;
        for (int i = 0; i < 20; ++i) {
            const std::string id = "s" + std::to_string(i);
            const auto sent = std::chrono::steady_clock::now();
            a.s.send({{"op", "status"}, {"op_id", id}});
            ASSERT_TRUE(a.s.done(id, 30s));
            took.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent));
        }
        std::sort(took.begin(), took.end());
        std::printf("[ note     ] 20 status ops answered while the tail was held: median %lld ms, slowest %lld ms\n",
                    static_cast<long long>(took[10].count()), static_cast<long long>(took.back().count()));
        EXPECT_LT(took[10], 100ms) << "the session's ops waited for the stopped tail";
        ASSERT_TRUE(qvtest::waits_on_a_fifo(::getpid(), "vornd-stream"))
            << "the tail ended early: the case shows nothing";
        EXPECT_EQ(told(a.s.seen), c.early) << "came while the tail still ran";

        // The tail's open returns (a writer holds the fifo from now on, so the next tail's
        // does too), it sees its switch and ends: then the job's answer, and after it the
        // scheduler's later event, with the tail's files gone. The tail's end itself wakes
        // the loop for the answer: a host's op that comes once the tail's thread is gone is
        // answered after it, not before it at the loop's next turn.
        const vornd::UniqueFd writer(::open(xdv.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(writer);
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (has_thread("vornd-stream") && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(has_thread("vornd-stream")) << "the tail never ended";
        ASSERT_TRUE(a.s.server->sender().send(
            vornd::server::Msg::Line{vornd::jsonx::dump(json{{"op", "status"}, {"op_id", "after"}})}));
        auto order = c.order;
        order.push_back("done after");
        ASSERT_TRUE(a.s.wait([&] { return told(a.s.seen).size() == order.size(); }, 30s))
            << "no answer once the tail ended";
        EXPECT_EQ(told(a.s.seen), order) << "the op that came after the tail's end was answered first";
        for (const char* f : kTailFiles)
            EXPECT_FALSE(fs::exists(own / "stream" / f)) << f << " outlived the job's answer";
        // While the fifo has its writer, so that the next job's tail cannot wait in its open.
        a.s.server->shutdown();
    }
}

}  // namespace
