// The fast road's timers on the manual clock, and the view, render, set_raster and
// cancel ops.
#include <gtest/gtest.h>

#include "host.h"
#include "log_capture.h"
#include "session_fixture.h"

using namespace session_test;
using vornd::pkg::PkgEvent;

namespace {

std::size_t count_with(const std::vector<std::string>& lines, const std::string& part) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
}

bool done_in(const std::vector<json>& events, const std::string& op_id) {
    for (const auto& e : events)
        if (e.value("ev", "") == "done" && e.value("op_id", "") == op_id) return true;
    return false;
}

// Hands the server the driver's report that a figure conversion took `ms`, as its reader
// does.
void report_conversion(Session& s, int ms) {
    auto event = vornd::project::parse_tex_line("[\"figure-conversion\",1," + std::to_string(ms) + "]");
    ASSERT_TRUE(event);
    s.server->handle(
        vornd::server::Msg::Tex{vornd::make_box<vornd::project::TexEvent>(std::move(*event)), s.project().incarnation});
}

// A session whose first run is done, with the fake driver's generation `gated` (0: none)
// not begun until the file `gate` appears, which no case creates.
struct FirstRunDone {
    DriverDir d;
    qvtest::TempDir state{"v9-state"};
    EnvScope env;
    const fs::path gate = d.dir.path() / "never";
    std::unique_ptr<Session> s;
    bool ready = false;
    explicit FirstRunDone(int gated) {
        if (gated) env.set("FAKE_QUARVELLE_GATE", std::to_string(gated) + ":" + gate.string());
        s = std::make_unique<Session>(state.path(), d);
        s->send(Session::open("o", "p"));
        s->send(Session::stage("s1", "main.tex", doc(1)));
        ready = s->wait([&] { return s->project().done_gen >= 1 && !s->project().pending_change; });
    }
};

// A session whose child reads every command and never answers.
struct Wedged {
    DriverDir d;
    qvtest::TempDir state{"v9-state"};
    EnvScope env;
    std::unique_ptr<Session> s;
    Wedged() {
        env.set("FAKE_QUARVELLE_WEDGE", "1");
        s = std::make_unique<Session>(state.path(), d);
        s->send(Session::open("o", "p"));
        s->send(Session::stage("s", "main.tex", doc(1)));
        s->settle(50ms);
    }
};

TEST(SessionTimers, AWaitingCompileTimesOutAfterFiveSeconds) {
    Wedged w;
    Session& s = *w.s;
    s.send(Session::compile("c", "e1"));
    ASSERT_TRUE(s.server->ops().count("c"));
    EXPECT_FALSE(done_in(s.advance(4900ms), "c"));
    s.clock->advance(100ms);
    auto answer = s.done("c");
    ASSERT_TRUE(answer);
    const json done = *answer;
    EXPECT_EQ(done["fast_status"], "degraded");
    EXPECT_EQ(done["fallback_reason"], "fast:timeout");
    EXPECT_EQ(done["fast_ms"], 5000);
    EXPECT_EQ(done["dirty_pages"], json::array());
}

// A child that goes on reporting progress (a document that ships pages forever) keeps a
// waiting compile past the 5 s without progress, but not past 120 s from the compile's
// start.
TEST(SessionTimers, AWaitingCompileIsAnsweredAtItsBoundHoweverLongTheChildGoesOn) {
    DriverDir d;
    qvtest::TempDir state("v9-state");
    EnvScope env;
    const fs::path gate = d.dir.path() / "never";
    env.set("FAKE_QUARVELLE_GATE", "2:" + gate.string());  // the edit's run does not finish
    Session s(state.path(), d);
    s.send(Session::open("o", "p"));
    s.send(Session::stage("s1", "main.tex", doc(1)));
    ASSERT_TRUE(s.wait([&] { return s.project().done_gen >= 1 && !s.project().pending_change; }));
    s.send(Session::stage("s2", "main.tex", doc(1, "edit")));
    s.send(Session::compile("c", "e1"));
    ASSERT_TRUE(s.wait([&] { return !s.project().pending_change; })) << "the edit is acknowledged";
    ASSERT_TRUE(s.server->ops().count("c"));
    for (int second = 4; second < 120; second += 4) {
        s.project().spawned_at = s.clock->now();  // as every driver message does
        ASSERT_FALSE(done_in(s.advance(4s), "c")) << "at " << second << " s";
    }
    s.project().spawned_at = s.clock->now();
    s.clock->advance(4s);
    auto answer = s.done("c");
    ASSERT_TRUE(answer) << "the compile is answered at 120 s";
    EXPECT_EQ((*answer)["fast_status"], "degraded");
    EXPECT_EQ((*answer)["fallback_reason"], "fast:timeout");
    EXPECT_EQ((*answer)["fast_ms"], 120000);
    EXPECT_EQ((*answer)["n_pages"], 1) << "the first run's page count stays";
    s.send({{"op", "status"}, {"op_id", "st"}});
    ASSERT_TRUE(s.done("st")) << "the daemon still answers";
}

// A run still unfinished 120 s after the change that started it has its engine stopped,
// with no op waiting for it, once per change, and not while a package install runs. (The
// fake driver has no engine process: the stop is seen in the log.)
TEST(SessionTimers, ARunUnfinishedAtItsBoundIsStoppedWhateverOpWaits) {
    const struct {
        const char* name;
        bool edit_runs_forever, installing;
        std::size_t stops_at_bound, stops_after_install;
    } cases[] = {
        {"an unfinished run", true, false, 1, 1},
        {"an unfinished run while a package install runs", true, true, 0, 1},
        {"a finished run", false, false, 0, 0},
    };
    const std::string stopped = "stopped until the next change";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vornd_test::LogCapture logs;
        FirstRunDone f(c.edit_runs_forever ? 2 : 0);
        ASSERT_TRUE(f.ready);
        Session& s = *f.s;
        s.advance(30s);
        s.send(Session::stage("s2", "main.tex", doc(1, "edit")));
        ASSERT_TRUE(s.wait([&] { return !s.project().pending_change; })) << "the edit is acknowledged";
        // The acknowledgement comes before the run it starts: a finished run is one whose
        // end was read before the clock reaches the bound.
        if (!c.edit_runs_forever) {
            ASSERT_TRUE(s.wait([&] { return s.project().done_gen >= s.project().acked_gen; }))
                << "the edit's run is done";
        }
        if (c.installing) feed_pkg(s, PkgEvent{PkgEvent::Resolving{{"a.sty"}, 1}});
        s.advance(119900ms);
        EXPECT_EQ(count_with(logs.lines("warning"), stopped), 0u) << "before the bound";
        s.advance(100ms);
        EXPECT_EQ(count_with(logs.lines("warning"), stopped), c.stops_at_bound) << "at the bound";
        if (c.installing) feed_pkg(s, PkgEvent{PkgEvent::FollowupEnded{}});
        s.advance(60s);
        EXPECT_EQ(count_with(logs.lines("warning"), stopped), c.stops_after_install) << "once per change";
    }
}

TEST(SessionTimers, AWedgedChildIsRestartedOncePerContent) {
    Wedged w;
    Session& s = *w.s;
    vornd_test::LogCapture logs;
    s.send(Session::stage("s2", "main.tex", doc(1, "edit")));
    ASSERT_TRUE(s.project().pending_since.has_value());
    s.advance(59900ms);
    EXPECT_EQ(s.project().restarts, 0u);
    s.advance(100ms);
    ASSERT_TRUE(s.wait([&] { return s.project().restarts == 1; })) << "the wedged child is killed and respawned";
    EXPECT_EQ(count_with(logs.lines("warning"), "with a change pending: wedged, restarting it"), 1u);

    // The same content wedges again: warned once, not restarted.
    ASSERT_TRUE(s.project().send_child_invalidating(json::array({"rescan"})));
    s.advance(60s);
    s.advance(60s);
    s.settle(100ms);
    EXPECT_EQ(s.project().restarts, 1u);
    EXPECT_EQ(count_with(logs.lines("warning"), "again after a restart for the same content"), 1u);

    // A stage that changes content makes one more restart possible.
    s.send(Session::stage("s3", "main.tex", doc(1, "edit again")));
    s.advance(60s);
    ASSERT_TRUE(s.wait([&] { return s.project().restarts == 2; }));
}

// A child drawing a page of heavy figures reads no command until the page is done, and
// its engine waits for it meanwhile; it says how long each conversion took. While it
// does, it is not taken for wedged, and the time the conversions took does not count
// toward its run's bound: only the time left to the engine does. Once it says nothing
// more, it is wedged 60 s later as ever.
TEST(SessionTimers, AChildConvertingFiguresIsNeitherWedgedNorARunaway) {
    const struct {
        const char* name;
        int conversion_ms;  // reported every 8 s for 248 s
        bool stopped;       // the run is stopped within those 248 s
    } cases[] = {
        {"conversions take all the time", 8000, false},
        {"conversions leave half the time to the engine", 4000, true},
    };
    const std::string stopped = "stopped until the next change";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vornd_test::LogCapture logs;
        Wedged w;
        Session& s = *w.s;
        s.send(Session::stage("s2", "main.tex", doc(1, "edit")));
        ASSERT_TRUE(s.project().pending_change.has_value());
        for (int second = 8; second <= 248; second += 8) {
            s.advance(8s);
            ASSERT_EQ(s.project().restarts, 0u) << "at " << second << " s";
            if (second < 200) {
                ASSERT_EQ(count_with(logs.lines("warning"), stopped), 0u) << "at " << second << " s";
            }
            report_conversion(s, c.conversion_ms);
        }
        EXPECT_EQ(count_with(logs.lines("warning"), stopped), c.stopped ? 1u : 0u);
        s.advance(59s);
        EXPECT_EQ(s.project().restarts, 0u);
        s.advance(1s);
        EXPECT_TRUE(s.wait([&] { return s.project().restarts == 1; })) << "wedged once the reports end";
    }
}

// Of the time the driver reported converting figures, a run's bound leaves out only what
// fell within that run: no more than has passed since it began (a report of 200 s, 8 s
// into the run, leaves it 120 s of its own), and nothing reported before the change or
// the driver start that began it.
TEST(SessionTimers, OnlyTheConversionsOfTheRunUnderWayStretchItsBound) {
    enum class Start { same_run, next_change, driver_respawn };
    const struct {
        const char* name;
        int reported_after_s, reported_ms;  // one report, that long after the edit
        Start watched;                      // the run watched from then on
        int stopped_after_s;                // from the watched run's start
    } cases[] = {
        {"a report longer than the run so far", 8, 200000, Start::same_run, 128},
        {"a report before the next change", 100, 100000, Start::next_change, 120},
        {"a report before the driver was restarted", 100, 100000, Start::driver_respawn, 120},
    };
    const std::string stopped = "stopped until the next change";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vornd_test::LogCapture logs;
        // The run of the edit below finishes only when it is not the one watched.
        FirstRunDone f(c.watched == Start::same_run ? 2 : 3);
        ASSERT_TRUE(f.ready);
        Session& s = *f.s;
        s.send(Session::stage("s2", "main.tex", doc(1, "edit")));
        ASSERT_TRUE(s.wait([&] { return !s.project().pending_change; })) << "the edit is acknowledged";
        s.advance(std::chrono::seconds(c.reported_after_s));
        report_conversion(s, c.reported_ms);
        std::chrono::milliseconds watched_for{0};
        if (c.watched == Start::same_run) {
            watched_for = std::chrono::seconds(c.reported_after_s);
        } else if (c.watched == Start::next_change) {
            s.send(Session::stage("s3", "main.tex", doc(1, "edit again")));
            ASSERT_TRUE(s.wait([&] { return !s.project().pending_change; })) << "the next edit is acknowledged";
        } else {
            f.env.set("FAKE_QUARVELLE_GATE", "1:" + f.gate.string());  // the new driver's first run goes on
            ASSERT_EQ(::kill(-s.project().child_pgid(), SIGKILL), 0);
            ASSERT_TRUE(s.wait([&] { return s.project().restarts == 1 && s.project().has_child(); }));
        }
        s.advance(std::chrono::seconds(c.stopped_after_s) - watched_for - 100ms);
        EXPECT_EQ(count_with(logs.lines("warning"), stopped), 0u) << "before the bound";
        s.advance(100ms);
        EXPECT_EQ(count_with(logs.lines("warning"), stopped), 1u) << "at the bound";
    }
}

TEST(SessionTimers, AnOpenWithoutAFirstRunIsAnsweredAtItsDeadline) {
    DriverDir d;
    qvtest::TempDir state("v9-state");
    {
        Session first(state.path(), d);
        first.send(Session::open("o", "p"));
        first.send(Session::stage("s", "main.tex", doc(1)));
        ASSERT_TRUE(first.done("s"));
    }
    EnvScope env;
    env.set("FAKE_QUARVELLE_WEDGE", "1");
    Session s(state.path(), d);
    s.send(Session::open("o", "p"));
    ASSERT_TRUE(s.until([](const json& e) { return e.value("phase", "") == "initial_run"; }));
    EXPECT_FALSE(done_in(s.advance(119900ms), "o"));
    s.clock->advance(100ms);
    auto answer = s.done("o");
    ASSERT_TRUE(answer);
    const json done = *answer;
    EXPECT_EQ(done["fallback_reason"], "fast:timeout");
    EXPECT_EQ(done["fast_engine"], "quarvelle");
}

TEST(SessionTimers, RendersAreAnsweredHeldOrTimedOut) {
    DriverDir d;
    qvtest::TempDir state("v9-state");
    Session s(state.path(), d);
    s.send({{"op", "render"}, {"op_id", "r0"}, {"page", 0}});
    EXPECT_EQ((*s.done("r0"))["error"]["message"], "no project open");
    s.send(Session::open("o", "p"));
    s.send(Session::stage("s", "main.tex", doc(2)));
    ASSERT_TRUE(s.wait([&] { return s.project().done_gen >= 1; }));

    s.send({{"op", "render"}, {"op_id", "r10"}, {"page", 10}});
    auto r10 = s.done("r10");
    EXPECT_EQ((*r10)["error"]["code"], "render:no_such_page");
    EXPECT_EQ((*r10)["error"]["message"], "page 10 does not exist (2 pages)");

    s.send({{"op", "render"}, {"op_id", "r1"}, {"page", 1}});
    auto r1 = s.done("r1");
    ASSERT_TRUE(r1);
    EXPECT_EQ((*r1)["page"], 1);
    auto pages = of_kind(s.seen, "page");
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages.back()["op_id"], "r1");
    EXPECT_FALSE(pages.back().contains("edit_id"));

    // A run in flight with no page known yet holds the render; it is reported while the
    // child shows progress and fails once it shows none for 5 s.
    auto& p = s.project();
    p.newest_gen = p.done_gen + 1;
    p.pages_seen = 0;
    s.send({{"op", "render"}, {"op_id", "rh"}, {"page", 1}});
    ASSERT_TRUE(s.server->ops().count("rh"));
    auto held_event = [&] { return s.until([](const json& e) { return e.value("ev", "") == "render_held"; }); };
    s.clock->advance(4s);
    p.spawned_at = s.clock->now();
    s.clock->advance(1s);
    auto held = held_event();
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)["held_ms"], 5000);
    s.clock->advance(3s);
    p.spawned_at = s.clock->now();
    s.clock->advance(2s);
    held = held_event();
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)["held_ms"], 10000);
    EXPECT_TRUE(s.server->ops().count("rh")) << "a held render stays";
    s.clock->advance(3s);
    auto timed_out = s.done("rh");
    ASSERT_TRUE(timed_out);
    EXPECT_EQ((*timed_out)["error"]["code"], "render:timeout");
}

TEST(SessionTimers, ViewWindowTable) {
    DriverDir d;
    qvtest::TempDir state("v9-state");
    Session s(state.path(), d);
    auto view = [&](const std::string& id, std::uint64_t first, std::uint64_t last) {
        s.send({{"op", "view"}, {"op_id", id}, {"first", first}, {"last", last}});
        return *s.done(id);
    };
    EXPECT_EQ(view("v0", 0, 1)["error"]["message"], "no project open");
    s.send(Session::open("o", "p"));
    s.send(Session::stage("s", "main.tex", doc(5)));
    ASSERT_TRUE(s.wait([&] { return s.project().done_gen >= 1; }));
    EXPECT_EQ(view("v1", 4, 2)["error"]["message"], "view: last 2 < first 4");
    EXPECT_EQ(view("v2", 0, 4294967295)["error"]["message"],
              "view: last 4294967295 exceeds the engine's page range (2147483647)");
    EXPECT_EQ(view("v3", 3, 3), json::parse(vorndtest::done_ok_line("v3", {{"first", 3}, {"last", 3}})));
    EXPECT_EQ(view("v4", 3, 3)["ok"], true);
    auto sent = [&] {
        std::size_t n = 0;
        for (const auto& c : d.commands()) n += c == R"(["raster-window",3,3])";
        return n;
    };
    EXPECT_TRUE(s.wait([&] { return sent() >= 2; }));
    EXPECT_EQ(sent(), 2u) << "the window is sent again even when it did not change";
}

TEST(SessionTimers, SetRasterTable) {
    DriverDir d;
    qvtest::TempDir state("v9-state");
    Session s(state.path(), d);
    auto set = [&](const std::string& id, json fields) {
        json op = {{"op", "set_raster"}, {"op_id", id}};
        op.update(fields);
        s.send(op);
        return *s.done(id);
    };
    EXPECT_EQ(set("r0", {{"dpi", 100}})["error"]["message"], "no project open");
    s.send(Session::open("o", "p"));
    s.send(Session::stage("s", "main.tex", doc(1)));
    ASSERT_TRUE(s.wait([&] { return s.project().done_gen >= 1; }));
    const std::string tail = " outside 0.5..=2400 (rounded to an integer, 1..=2400)";
    EXPECT_EQ(set("r1", json::object())["error"]["message"], "set_raster needs format and/or dpi");
    EXPECT_EQ(set("r2", {{"dpi", 0.49}})["error"]["message"], "set_raster: dpi 0.49" + tail);
    EXPECT_EQ(set("r3", {{"dpi", 2400.5}})["error"]["message"], "set_raster: dpi 2400.5" + tail);
    EXPECT_EQ(set("r4", {{"format", "bmp"}})["error"]["message"],
              "unsupported raster format \"bmp\" (expected png|raw|pdf)");
    auto ok = set("r5", {{"dpi", 0.5}});
    EXPECT_EQ(ok["dpi"], 1.0);
    EXPECT_EQ(ok["sent"], true);
    auto pdf = set("r6", {{"format", "pdf"}});
    EXPECT_EQ(pdf["format"], "pdf");
    auto has = [&](const std::string& cmd) {
        const auto cmds = d.commands();
        return std::find(cmds.begin(), cmds.end(), cmd) != cmds.end();
    };
    EXPECT_TRUE(s.wait([&] { return has(R"(["raster-config",1,1,"pdf"])"); }));
    EXPECT_TRUE(has(R"(["raster-config",1,1,"png"])"));
}

TEST(SessionTimers, SetRasterIsRefusedWhenTheProbeTimedOut) {
    DriverDir d;
    qvtest::TempDir state("v9-state");
    EnvScope env;
    env.set("FAKE_QUARVELLE_MODE", "hang");
    Session s(state.path(), d, {.probe_timeout = 200ms});
    s.send({{"op", "set_raster"}, {"op_id", "r"}, {"dpi", 100}});
    auto r = s.done("r");
    EXPECT_EQ((*r)["error"]["message"],
              "set_raster unsupported: the fast engine cannot change its raster live (no set_raster cap); re-open to "
              "change the raster format or dpi");
    s.send({{"op", "status"}, {"op_id", "st"}});
    EXPECT_EQ((*s.done("st"))["reasons"]["infra:protocol"], 1);
}

TEST(SessionTimers, CancelTable) {
    Wedged w;
    Session& s = *w.s;
    s.send({{"op", "cancel"}, {"op_id", "k0"}, {"scope", "AUTH"}});
    EXPECT_EQ((*s.done("k0"))["error"]["message"], "scope must be auth|fast|all, got \"AUTH\"");
    s.send(Session::compile("c1", "e1"));
    s.send(Session::compile("c2", "e2"));
    s.send({{"op", "cancel"}, {"op_id", "k1"}, {"scope", "fast"}, {"edit_id", "e1"}});
    auto k1 = s.done("k1");
    EXPECT_EQ((*k1)["killed"], json({{"auth", false}, {"fast", 1}}));
    EXPECT_EQ((*k1)["disarmed"], false);
    auto dones = of_kind(s.seen, "done");
    auto c1 = std::find_if(dones.begin(), dones.end(), [](const json& e) { return e["op_id"] == "c1"; });
    ASSERT_NE(c1, dones.end());
    EXPECT_EQ((*c1)["fast_status"], "declined");
    EXPECT_EQ((*c1)["fallback_reason"], "fast:canceled");
    EXPECT_EQ((*c1)["dirty_pages"], json::array());
    EXPECT_TRUE(s.server->ops().count("c2"));

    s.send(Session::compile("a1", "e3", "auth"));
    if (!s.server->ops().count("a1")) {
        QVTEST_REQUIRE_PROGRAM("xelatex");
        FAIL() << "no authoritative scheduler, though xelatex is on PATH";
    }
    s.send({{"op", "cancel"}, {"op_id", "k2"}, {"scope", "all"}});
    auto k2 = s.done("k2");
    EXPECT_EQ((*k2)["killed"], json({{"auth", false}, {"fast", 1}}));
    EXPECT_EQ((*k2)["disarmed"], true) << "the debounced start of e3 was withdrawn";
    dones = of_kind(s.seen, "done");
    auto a1 = std::find_if(dones.begin(), dones.end(), [](const json& e) { return e["op_id"] == "a1"; });
    ASSERT_NE(a1, dones.end());
    EXPECT_EQ((*a1)["error"], json({{"code", "auth:killed_superseded"}, {"message", "auth canceled"}}));
    EXPECT_TRUE(s.server->ops().empty());
}

}  // namespace
