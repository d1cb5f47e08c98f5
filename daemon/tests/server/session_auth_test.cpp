// The authoritative job's events as the host sees them: goldens of auth_start,
// auth_progress, auth_done and auth_failed with the replies of waiting compile ops (fed
// into a server in this process), and real jobs of TeX Live's xelatex through the
// `vornd serve` command.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <variant>

#include "box.h"
#include "host.h"
#include "qvtest/support.h"
#include "scheduler.h"
#include "session_fixture.h"

using namespace session_test;
using vornd::auth::AuthOutcome;
using vornd::auth::SchedEvent;
using vornd::auth::TexError;

namespace {

void feed(Session& s, SchedEvent::Started e) {
    s.server->handle(vornd::server::Msg::Sched{vornd::make_box<SchedEvent>(SchedEvent{std::move(e)})});
}
void feed(Session& s, SchedEvent::Progress e) {
    s.server->handle(vornd::server::Msg::Sched{vornd::make_box<SchedEvent>(SchedEvent{std::move(e)})});
}
void feed(Session& s, SchedEvent::Done e) {
    s.server->handle(vornd::server::Msg::Sched{vornd::make_box<SchedEvent>(SchedEvent{std::move(e)})});
}
void feed(Session& s, SchedEvent::Failed e) {
    s.server->handle(vornd::server::Msg::Sched{vornd::make_box<SchedEvent>(SchedEvent{std::move(e)})});
}

// An open session whose project has an authoritative scheduler (xelatex on PATH).
struct AuthSession {
    qvtest::TempDir state{"v7-auth"};
    DriverDir d;
    Session s{state.path(), d, {.disable_fast = true}};
    AuthSession() {
        s.send(Session::open("o", "p"));
        auto r = s.done("o");
        EXPECT_TRUE(r && (*r)["ok"] == true) << (r ? r->dump() : "no open reply");
    }
    bool has_scheduler() {
        auto r = s.done("o", 0ms);
        for (const auto& e : s.seen)
            if (e.value("op_id", "") == "o" && e.value("ev", "") == "done") return e.value("auth_scheduler", false);
        return false;
    }
    // The events written from now on, once `n` of kind `ev` are among them, with what
    // follows them in a short while: the event writer is a thread of its own, so a fixed
    // wait alone can end before it has written on a busy machine.
    std::vector<json> events(const std::string& ev, std::size_t n = 1) {
        const std::size_t before = s.seen.size();
        std::size_t found = 0;
        s.until([&](const json& e) { return e.value("ev", "") == ev && ++found >= n; }, 30s);
        s.settle(50ms);
        return {s.seen.begin() + static_cast<std::ptrdiff_t>(before), s.seen.end()};
    }
};

// Without xelatex there is no authoritative scheduler; with it, its absence is a fault.
#define REQUIRE_SCHEDULER(a)                                               \
    if (!(a).has_scheduler()) {                                            \
        QVTEST_REQUIRE_PROGRAM("xelatex");                                 \
        FAIL() << "no authoritative scheduler, though xelatex is on PATH"; \
    }

AuthOutcome full_outcome() {
    AuthOutcome o;
    o.ok = true;
    o.passes = 2;
    o.converged = true;
    o.pages = 7;
    o.pdf_path = "/b/main.pdf";
    o.synctex_path = "/b/main.synctex.gz";
    o.log_path = "/b/main.log";
    o.errors = {TexError{"Undefined control sequence.", std::string("main.tex"), 4u, true}};
    o.aux_tools = {"bibtex"};
    o.bib_tool = "bibtex";
    o.wall_ms = 1234;
    o.aux_sum = 255;
    o.engine = "xelatex";
    o.engine_mode = "xdv";
    return o;
}

TEST(SessionAuth, StartProgressAndDoneGoldensAndTheWaitingReply) {
    AuthSession a;
    REQUIRE_SCHEDULER(a);
    Session& s = a.s;
    s.send(Session::compile("c1", "e1", "auth"));
    s.settle(50ms);
    feed(s, SchedEvent::Started{std::string("a0"), "a1", "e1"});
    feed(s, SchedEvent::Progress{"a1", "xelatex:1"});
    feed(s, SchedEvent::Done{"a1", "e1", full_outcome()});
    auto ev = a.events("done");
    // Then the publish of the (empty) family answers with baseline_refreshed.
    ASSERT_GE(ev.size(), 4u) << json(ev).dump();
    EXPECT_EQ(ev[0], json::parse(R"({"ev":"auth_start","auth_id":"a1","covered_edit_id":"e1","superseded":"a0"})"));
    EXPECT_EQ(ev[1], json::parse(R"({"ev":"auth_progress","auth_id":"a1","phase":"xelatex:1"})"));
    EXPECT_EQ(ev[2], json::parse(R"({"ev":"auth_done","auth_id":"a1","covered_edit_id":"e1","ok":true,
        "pdf_path":"/b/main.pdf","synctex_path":"/b/main.synctex.gz","log_path":"/b/main.log","n_pages":7,
        "passes":2,"converged":true,"non_convergence":null,"stream_unlatched":null,
        "errors":[{"file":"main.tex","line":4,"message":"Undefined control sequence.","new":true}],
        "bib_tool":"bibtex","aux_tools":["bibtex"],"wall_ms":1234,"aux_sum":"00000000000000ff",
        "engine":"xelatex","engine_mode":"xdv"})"));
    EXPECT_EQ(ev[3], json::parse(R"({"ev":"done","op_id":"c1","ok":true,"edit_id":"e1","covered_edit_id":"e1",
        "auth_id":"a1","pdf_path":"/b/main.pdf","synctex_path":"/b/main.synctex.gz","log_path":"/b/main.log",
        "n_pages":7,"passes":2,"converged":true,"non_convergence":null,"stream_unlatched":null,
        "errors":[{"file":"main.tex","line":4,"message":"Undefined control sequence.","new":true}],
        "engine":"xelatex","engine_mode":"xdv"})"));
}

TEST(SessionAuth, FailedWithoutReasonIsLatexErrorAndAnswersWithTheErrorReply) {
    AuthSession a;
    REQUIRE_SCHEDULER(a);
    Session& s = a.s;
    s.send(Session::compile("c1", "e1", "auth"));
    s.settle(50ms);
    AuthOutcome o;
    o.passes = 1;
    o.log_path = "/b/main.log";
    o.errors = {TexError{"LaTeX Error: File `nope.sty' not found.", std::string("main.tex"), 1u, true}};
    o.fallback_reason = vornd::reasons::Reason(vornd::reasons::Kind::AuthTimeout);  // no engine mode: not shown
    o.structural_collapse = vornd::auth::CollapseInfo{10, 2};
    feed(s, SchedEvent::Started{std::nullopt, "a1", "e1"});
    feed(s, SchedEvent::Failed{"a1", "e1", o});
    auto ev = a.events("done");
    ASSERT_EQ(ev.size(), 3u) << json(ev).dump();
    EXPECT_EQ(ev[0], json::parse(R"({"ev":"auth_start","auth_id":"a1","covered_edit_id":"e1"})"));
    EXPECT_EQ(ev[1], json::parse(R"({"ev":"auth_failed","auth_id":"a1","covered_edit_id":"e1",
        "reason":"auth:latex_error","passes":1,"log_path":"/b/main.log",
        "errors":[{"file":"main.tex","line":1,"message":"LaTeX Error: File `nope.sty' not found.","new":true}],
        "structural_collapse":{"baseline_pages":10,"pages":2}})"));
    EXPECT_EQ(ev[2], json::parse(R"({"ev":"done","op_id":"c1","ok":false,
        "error":{"code":"auth:latex_error","message":"authoritative compile failed"},
        "edit_id":"e1","covered_edit_id":"e1","log_path":"/b/main.log",
        "errors":[{"file":"main.tex","line":1,"message":"LaTeX Error: File `nope.sty' not found.","new":true}],
        "structural_collapse":{"baseline_pages":10,"pages":2}})"));
    s.send({{"op", "status"}, {"op_id", "st"}});
    auto st = s.done("st");
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["reasons"].value("auth:latex_error", 0), 1);
    EXPECT_EQ((*st)["reasons"].value("auth:timeout", 0), 1);
    EXPECT_EQ((*st)["auth"]["state"], "idle");
}

TEST(SessionAuth, OnlyOpsOfCoveredEditsAreAnswered) {
    AuthSession a;
    REQUIRE_SCHEDULER(a);
    Session& s = a.s;
    s.send(Session::compile("old", "e1", "auth"));
    s.send(Session::compile("mid", "e2", "auth"));
    s.send(Session::compile("new", "e3", "auth"));
    s.settle(50ms);
    AuthOutcome o = full_outcome();
    feed(s, SchedEvent::Done{"a2", "e2", o});
    auto answered = of_kind(a.events("done", 2), "done");
    std::set<std::string> ids;
    for (const auto& e : answered) ids.insert(e["op_id"].get<std::string>());
    EXPECT_EQ(ids, (std::set<std::string>{"old", "mid"}));
    // The covered edit is older than the newest compile: the family waits.
    EXPECT_EQ(of_kind(s.seen, "baseline_refreshed").at(0),
              json::parse(R"({"ev":"baseline_refreshed","auth_id":"a2","aux_changed":false,"rescan_ms":null,
                              "reason":"publish:deferred:user_typing"})"));
    // An edit id the server never saw is newer than all: the last op is answered.
    feed(s, SchedEvent::Done{"a3", "never-seen", o});
    auto last = of_kind(a.events("done"), "done");
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0]["op_id"], "new");
}

// A line that cannot be served but names a compile still waiting for its job is ignored
// with a protocol_error: no done under that id, so the compile keeps it for its own. A
// line with no op_id to read would be answered under "", a compile's id as good as any.
TEST(SessionAuth, ARefusedLineNamingAWaitingCompileLeavesItItsDone) {
    const std::string refused = "op_id already in flight; refused line ignored (";
    const std::string unnamed = "no op_id read while op_id \"\" is in flight; refused line ignored (";
    const std::string keeps = "); the op in flight keeps its done";
    struct Case {
        const char* op_id;
        std::variant<vornd::server::Msg::Line, vornd::server::Msg::LineTooLong> input;
        std::string message;
    };
    const Case cases[] = {
        {"dup", vornd::server::Msg::Line{R"({"op":"render","op_id":"dup"})"},
         refused + "invalid render op: missing field `page`" + keeps},
        {"dup", vornd::server::Msg::Line{R"({"op":"frob","op_id":"dup"})"}, refused + R"(unknown op "frob")" + keeps},
        {"", vornd::server::Msg::Line{"{"},
         unnamed + "not valid JSON: EOF while parsing an object at line 1 column 1" + keeps},
        {"", vornd::server::Msg::Line{R"({"op":"status"})"},
         unnamed + "invalid status op: missing field `op_id`" + keeps},
        {"", vornd::server::Msg::Line{R"({"op":"status","op_id":7})"},
         unnamed + "invalid status op: invalid type: integer `7`, expected a string" + keeps},
        {"", vornd::server::Msg::LineTooLong{1u << 30},
         unnamed + "line too long: 1073741824 bytes (at most " + std::to_string(vornd::server::kMaxLineBytes) +
             "); the line was not read" + keeps},
        {"", vornd::server::Msg::Line{Session::compile("", "e2", "auth").dump()},
         "op_id already in flight; duplicate op ignored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        AuthSession a;
        REQUIRE_SCHEDULER(a);
        Session& s = a.s;
        s.send(Session::compile(c.op_id, "e1", "auth"));
        std::visit([&](const auto& input) { s.server->handle(input); }, c.input);
        // The line's answer: a protocol_error, not a done under the compile's id.
        auto answer = s.until([&](const json& e) {
            return e.value("ev", "") == "protocol_error" ||
                   (e.value("ev", "") == "done" && e.value("op_id", "") == c.op_id);
        });
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, (json{{"ev", "protocol_error"},
                                 {"op_id_rejected", c.op_id},
                                 {"error", {{"code", "infra:protocol"}, {"message", c.message}}}}));
        feed(s, SchedEvent::Started{std::nullopt, "a1", "e1"});
        feed(s, SchedEvent::Done{"a1", "e1", full_outcome()});
        auto done = s.done(c.op_id);
        ASSERT_TRUE(done);
        EXPECT_EQ((*done)["ok"], true) << done->dump();
        EXPECT_EQ((*done)["auth_id"], "a1");
    }
}

TEST(SessionAuth, CountsAndFlagsOfAFinishedJob) {
    AuthSession a;
    REQUIRE_SCHEDULER(a);
    Session& s = a.s;
    s.send(Session::compile("c", "e1", "fast"));
    s.settle(50ms);
    AuthOutcome o = full_outcome();
    o.converged = false;
    o.non_convergence = "cap_exhausted";
    o.stream_unlatched = true;
    o.aux_sum.reset();
    o.pdf_path.reset();
    o.warm_seeded = "k1";
    feed(s, SchedEvent::Done{"a1", "e1", o});
    auto done = of_kind(a.events("auth_done"), "auth_done").at(0);
    EXPECT_EQ(done["non_convergence"], "cap_exhausted");
    EXPECT_EQ(done["stream_unlatched"], true);
    EXPECT_FALSE(done.contains("aux_sum"));
    EXPECT_FALSE(done.contains("pdf_path"));
    EXPECT_EQ(done["warm_seeded"], "k1");
    s.send({{"op", "status"}, {"op_id", "st"}});
    auto st = s.done("st");
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["reasons"].value("auth:max_passes", 0), 1);
    EXPECT_EQ((*st)["reasons"].value("citecache:seeded", 0), 1);
}

TEST(SessionAuth, PageCountChain) {
    // The outcome's count wins, even 0; then the last "Output written on"; then the preview's.
    EXPECT_EQ(vornd::server::log_page_count(
                  "Output written on a.pdf (3 pages).\nOutput written on a.pdf (12 pages, 9 bytes)."),
              12u);
    EXPECT_EQ(vornd::server::log_page_count("Output written on a.pdf (5 pages).\nOutput written on b.pdf (x pages)."),
              5u);
    EXPECT_EQ(vornd::server::log_page_count("no output\n"), std::nullopt);
    EXPECT_EQ(vornd::server::log_page_count("Output written on a.pdf (99999999999 pages)."), std::nullopt);
    EXPECT_EQ(vornd::server::aux_sum_text(255), "00000000000000ff");
    EXPECT_EQ(vornd::server::aux_sum_text(~0ull), "ffffffffffffffff");

    AuthSession a;
    REQUIRE_SCHEDULER(a);
    Session& s = a.s;
    qvtest::TempDir dir{"v7-log"};
    auto log = dir.path() / "main.log";
    std::ofstream(log) << "Output written on main.xdv (3 pages, 10 bytes).\nOutput written on main.pdf (12 pages).\n";
    auto bad = dir.path() / "bad.log";
    std::ofstream(bad) << "Output written on main.pdf (4 pages).\xff\n";
    AuthOutcome zero = full_outcome();
    zero.pages = 0;
    zero.log_path = log;
    AuthOutcome from_log = full_outcome();
    from_log.pages.reset();
    from_log.log_path = log;
    AuthOutcome unreadable = from_log;
    unreadable.log_path = bad;
    feed(s, SchedEvent::Done{"a1", "e", zero});
    feed(s, SchedEvent::Done{"a2", "e", from_log});
    feed(s, SchedEvent::Done{"a3", "e", unreadable});
    auto done = of_kind(a.events("auth_done", 3), "auth_done");
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0]["n_pages"], 0);
    EXPECT_EQ(done[1]["n_pages"], 12);
    EXPECT_EQ(done[2]["n_pages"], s.project().n_pages);
}

// ---- real jobs through `vornd serve` -------------------------------------------------------

struct RealHost {
    std::unique_ptr<vorndtest::ScriptedHost> host;
    RealHost() {
        vorndtest::HostOptions opt;
        opt.args = {"--no-fast", "--quiet-ms", "0"};
        host = std::make_unique<vorndtest::ScriptedHost>(opt);
    }
    void send(const json& op) { host->send(vornd::jsonx::dump(op)); }
    // Every event up to the op's done.
    std::vector<json> until_done(const std::string& op_id, std::chrono::milliseconds within) {
        return host->events_until_done(op_id, within);
    }
};

TEST(SessionAuth, RealXelatexJobsAnswerCompileWaitAuth) {
    QVTEST_REQUIRE_PROGRAM("xelatex");
    RealHost h;
    h.send({{"op", "hello"}, {"op_id", "h"}, {"protocol", vornd::protocol::kProtocolVersion}});
    h.until_done("h", 5s);
    h.send(Session::open("o", "p"));
    auto opened = h.until_done("o", 10s);
    ASSERT_FALSE(opened.empty());
    ASSERT_EQ(opened.back().value("auth_scheduler", false), true) << opened.back().dump();

    const std::string body =
        "\\documentclass{article}\\begin{document}One\\newpage Two\\newpage Three\\end{document}\n";
    h.send(Session::stage("s1", "main.tex", body));
    h.until_done("s1", 5s);
    h.send(Session::compile("c1", "e1", "auth"));
    auto ev = h.until_done("c1", 60s);
    ASSERT_FALSE(ev.empty());
    const json& reply = ev.back();
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["n_pages"], 3);
    EXPECT_EQ(reply["covered_edit_id"], "e1");
    EXPECT_TRUE(std::filesystem::exists(reply["pdf_path"].get<std::string>()));
    auto starts = of_kind(ev, "auth_start");
    auto progress = of_kind(ev, "auth_progress");
    ASSERT_FALSE(starts.empty());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front()["phase"], "xelatex:1");
    ASSERT_EQ(of_kind(ev, "auth_done").size(), 1u);

    // The family is published into build/ and reported.
    auto refreshed = h.host->wait_for([](const json& e) { return e.value("ev", "") == "baseline_refreshed"; }, 10s);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ((*refreshed)["auth_id"], reply["auth_id"]);
    EXPECT_EQ((*refreshed)["aux_changed"], true) << refreshed->dump();
    bool published_aux = false;
    for (const auto& f : std::filesystem::recursive_directory_iterator(h.host->state_dir()))
        published_aux |= f.path().filename() == "main.aux" && f.path().parent_path().filename() == "build";
    EXPECT_TRUE(published_aux);

    // SyncTeX answers come from that job (the document is one source line).
    h.send({{"op", "synctex_forward"}, {"op_id", "f1"}, {"path", "main.tex"}, {"line", 1}});
    auto fwd = h.until_done("f1", 20s);
    ASSERT_FALSE(fwd.empty());
    ASSERT_EQ(fwd.back().value("ok", false), true) << fwd.back().dump();
    EXPECT_EQ(fwd.back()["auth_id"], reply["auth_id"]);
    ASSERT_FALSE(fwd.back()["hits"].empty());
    const json hit = fwd.back()["hits"][0];
    h.send({{"op", "synctex_inverse"},
            {"op_id", "i1"},
            {"page", hit["page"]},
            {"x", hit["x"].get<double>() + 1},
            {"y", hit["y"].get<double>() - 1}});
    auto inv = h.until_done("i1", 20s);
    ASSERT_FALSE(inv.empty());
    EXPECT_EQ(inv.back().value("file", ""), "main.tex") << inv.back().dump();
    EXPECT_EQ(inv.back().value("line", 0), 1);

    // A missing package: the error reply names it with its file and line.
    h.send(Session::stage(
        "s2", "main.tex",
        "\\documentclass{article}\n\\usepackage{vorn-no-such-package}\n\\begin{document}x\\end{document}\n"));
    h.until_done("s2", 5s);
    h.send(Session::compile("c2", "e2", "auth"));
    auto ev2 = h.until_done("c2", 60s);
    ASSERT_FALSE(ev2.empty());
    const json& failed = ev2.back();
    ASSERT_EQ(failed["ok"], false) << failed.dump();
    EXPECT_EQ(failed["error"]["code"], "auth:latex_error");
    ASSERT_FALSE(failed["errors"].empty());
    EXPECT_NE(failed["errors"][0]["message"].get<std::string>().find("vorn-no-such-package"), std::string::npos)
        << failed.dump();
    // TeX stops on the line after the \usepackage, at the prompt for another file name;
    // the log's own "./main.tex:3: Emergency stop." is the line the error carries.
    EXPECT_EQ(failed["errors"][0]["line"], 3) << failed.dump();
    // The "! LaTeX Error" line has no file in TeX's log; the stop it leads to does.
    bool located = false;
    for (const auto& e : failed["errors"])
        located |= e.value("line", 0) == 3 && e.contains("file") && e["file"].is_string() &&
                   e["file"].get<std::string>().ends_with("main.tex");
    EXPECT_TRUE(located) << failed.dump();
    EXPECT_EQ(of_kind(ev2, "auth_failed").size(), 1u);
}

// A pane that paints every op-less page shows the PDF's pages after auth_done: the
// preview's redraws of the covered edit, the first run's and the run that takes the job's
// auxiliary files in alike, are not sent over them, whatever the first compile waited for.
// The first stage and compile come together, before the preview's first run reports.
TEST(SessionAuth, NoOpLessPageFollowsTheAuthoritativeBuildOfTheFirstCompile) {
    for (const char* wait : {"fast", "auth"}) {
        SCOPED_TRACE(std::string("first compile waits for ") + wait);
        qvtest::TempDir state("v7-auth");
        DriverDir d;
        Session s(state.path(), d);
        s.send(Session::open("o", "p"));
        auto opened = s.done("o");
        ASSERT_TRUE(opened);
        if (!opened->value("auth_scheduler", false)) {
            QVTEST_REQUIRE_PROGRAM("xelatex");
            FAIL() << "no authoritative scheduler, though xelatex is on PATH";
        }
        s.send(Session::stage("s1", "main.tex", doc(3)));
        s.send({{"op", "view"}, {"op_id", "v"}, {"first", 0}, {"last", 2}});
        s.send(Session::compile("c1", "e1", wait));
        // The preview typesets the edit before the job ends, as it does beside xelatex.
        ASSERT_TRUE(s.wait([&] { return s.project().done_gen >= 1 && !s.project().pending_change; }));
        const std::size_t before_job = s.seen.size();

        // The job leaves a new .aux: its publish hands it to the preview, whose run then
        // typesets the document again.
        feed(s, SchedEvent::Started{std::nullopt, "a1", "e1"});
        const auto& dirs = s.project().dirs();
        fs::create_directories(dirs.build_tmp);
        qvtest::write_file(dirs.build_tmp / "main.aux", "\\relax\n\\newlabel{sec}{{1}{1}}\n");
        AuthOutcome o = full_outcome();
        o.pages = 3;
        feed(s, SchedEvent::Done{"a1", "e1", o});
        auto refreshed = s.until([](const json& e) { return e.value("ev", "") == "baseline_refreshed"; });
        ASSERT_TRUE(refreshed) << json(s.seen).dump();
        EXPECT_EQ((*refreshed)["aux_changed"], true) << refreshed->dump();
        EXPECT_FALSE((*refreshed)["rescan_ms"].is_null()) << "told before a preview run took the files in";
        s.send({{"op", "status"}, {"op_id", "st"}});
        ASSERT_TRUE(s.done("st"));

        std::vector<json> ev(s.seen.begin() + static_cast<std::ptrdiff_t>(before_job), s.seen.end());
        ASSERT_EQ(of_kind(ev, "auth_done").size(), 1u) << json(ev).dump();
        ev.erase(ev.begin(), std::find_if(ev.begin(), ev.end(), [](const json& e) { return e["ev"] == "auth_done"; }));
        EXPECT_EQ(of_kind(ev, "baseline_refreshed").size(), 1u) << json(ev).dump();
        EXPECT_GT(s.project().done_gen, 1u) << "no preview run took the job's files in";
        for (const auto& e : ev) {
            const std::string kind = e.value("ev", "");
            EXPECT_FALSE((kind == "page" || kind == "page_dirty") && !e.contains("op_id"))
                << "an op-less " << kind << " after auth_done paints the preview over the PDF: " << e.dump();
        }
    }
}

}  // namespace
