// The SyncTeX ops as the host sees them, on a server in this process: the refusals, the
// snapshot a finished authoritative job leaves, forward and inverse answers from TeX
// Live's synctex on a document xelatex typeset in the project's mirror, generated and
// outside hits, a hanging program cut at the injected deadline, and fast inverse
// queries answered by the preview driver.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "box.h"
#include "log_capture.h"
#include "proc_helpers.h"
#include "qvtest/support.h"
#include "scheduler.h"
#include "session_fixture.h"
#include "spawn.h"
#include "synctex.h"

using namespace session_test;
using vornd::auth::AuthOutcome;
using vornd::auth::SchedEvent;

namespace {

void finish_job(Session& s, const std::string& auth_id, const std::string& edit, const fs::path& synctex_file) {
    AuthOutcome o;
    o.ok = true;
    o.converged = true;
    o.passes = 1;
    o.pages = 3;
    o.synctex_path = synctex_file;
    s.server->handle(vornd::server::Msg::Sched{
        vornd::make_box<SchedEvent>(SchedEvent{SchedEvent::Done{auth_id, edit, std::move(o)}})});
}

fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    qvtest::write_file(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

json forward(const std::string& id, const std::string& path, std::uint64_t line) {
    return {{"op", "synctex_forward"}, {"op_id", id}, {"path", path}, {"line", line}};
}
json inverse(const std::string& id, std::uint64_t page, double x, double y, std::optional<std::string> source = {}) {
    json op = {{"op", "synctex_inverse"}, {"op_id", id}, {"page", page}, {"x", x}, {"y", y}};
    if (source) op["source"] = *source;
    return op;
}

std::string error_text(const json& done) {
    return done.value("ok", true) ? "ok" : done["error"]["code"].get<std::string>() + " | " +
                                               done["error"]["message"].get<std::string>();
}

struct SynctexSession {
    qvtest::TempDir state{"v7-synctex"};
    qvtest::TempDir tools{"v7-synctex-tools"};
    DriverDir d;
    std::unique_ptr<Session> s;
    explicit SynctexSession(SessionOptions o = {}) {
        s = std::make_unique<Session>(state.path(), d, o);
        s->send(Session::open("o", "p"));
        auto r = s->done("o");
        EXPECT_TRUE(r && (*r)["ok"] == true) << (r ? r->dump() : "no open reply");
    }
    json ask(const json& op) {
        s->send(op);
        auto r = s->done(op["op_id"]);
        return r ? *r : json{{"ok", false}, {"error", {{"code", "none"}, {"message", "no answer"}}}};
    }
    fs::path mirror() { return s->project().dirs().mirror; }
    std::uint64_t count(const std::string& code) {
        auto st = ask({{"op", "status"}, {"op_id", "st" + std::to_string(++statuses)}});
        return st["reasons"].value(code, std::uint64_t{0});
    }
    int statuses = 0;
};

TEST(SessionSynctex, RefusalsBeforeAnyQueryRuns) {
    const fs::path cli = "/nonexistent/synctex";
    SynctexSession t({.synctex = cli});
    const struct {
        json op;
        std::string answer;
    } cases[] = {
        {forward("f1", "../x.tex", 3), R"(infra:protocol | invalid path "../x.tex")"},
        {forward("f2", ".vornd/build/main.aux", 3), R"(infra:protocol | invalid path ".vornd/build/main.aux")"},
        {forward("f3", "main.tex", 3), "synctex:no_auth | no completed authoritative compile yet"},
        {inverse("i1", 0, 1, 2), "synctex:no_auth | no completed authoritative compile yet"},
        {inverse("i2", 0, 1, 2, "Fast"), R"(infra:protocol | source must be "auth" or "fast", got "Fast")"},
        {inverse("i3", 0, 1, 2, ""), R"(infra:protocol | source must be "auth" or "fast", got "")"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(t.ask(c.op)), c.answer) << c.op.dump();
    EXPECT_EQ(t.count("synctex:no_auth"), 2u);
    EXPECT_EQ(t.count("infra:protocol"), 0u) << "refused requests are not counted";

    SynctexSession none;  // no synctex program found at start
    EXPECT_EQ(error_text(none.ask(forward("f", "main.tex", 3))),
              "synctex:tool_missing | no `synctex` CLI resolvable (PATH or next to xelatex)");
    EXPECT_EQ(none.count("synctex:tool_missing"), 1u);
}

TEST(SessionSynctex, AnswersFromTheLastFinishedJob) {
    if (!qvtest::reference_available("xelatex") || !qvtest::reference_available("synctex")) return;
    const auto real = vornd::synctex::resolve_cli();
    ASSERT_TRUE(real);
    qvtest::TempDir tools("v7-synctex-rec");
    const fs::path calls = tools.path() / "calls";
    // The real program, with every argument list written down.
    const fs::path cli = script(tools.path(), "synctex",
                                "printf '%s|' \"$@\" >> " + calls.string() + "\necho >> " + calls.string() +
                                    "\nexec " + real->string() + " \"$@\"\n");
    SynctexSession t({.synctex = cli});
    // Files opened after the first page went out are recorded past the preamble, where
    // the input list is not read: the chapter comes first.
    const std::string main = "\\documentclass{article}\n\\begin{document}\n\\input{chapters/intro}\n\\newpage\n"
                             "Second page.\n\\end{document}\n";
    for (auto [path, text] : {std::pair{"main.tex", main}, {"chapters/intro.tex", "Intro.\n\nSecond intro line.\n"}}) {
        t.s->send(Session::stage("s-" + std::string(path), path, text));
        ASSERT_TRUE(t.s->done("s-" + std::string(path)));
    }
    // The job as the pass loop runs it: from the root's folder, into build.tmp.
    const fs::path build = t.mirror() / ".vornd" / "build.tmp";
    fs::create_directories(build);
    auto r = qvtest::run({"xelatex", "-synctex=1", "-interaction=nonstopmode", "-output-directory=" + build.string(),
                          "main.tex"},
                         {.timeout = std::chrono::seconds(120), .cwd = t.mirror()});
    ASSERT_TRUE(r.ok()) << r.out;
    finish_job(*t.s, "a1", "e1", build / "main.synctex.gz");
    // The job's own file may go (the next job rewrites build.tmp): queries read the copy.
    fs::remove(build / "main.synctex.gz");

    const json fwd = t.ask(forward("f", "chapters/intro.tex", 3));
    ASSERT_EQ(fwd.value("ok", false), true) << fwd.dump();
    EXPECT_EQ(fwd["source"], "auth");
    EXPECT_EQ(fwd["auth_id"], "a1");
    ASSERT_FALSE(fwd["hits"].empty());
    const json hit = fwd["hits"][0];
    EXPECT_EQ(hit["page"], 0);
    // The name the engine recorded is the one asked for.
    const std::string recorded = (t.mirror() / "." / "chapters" / "intro.tex").string();
    EXPECT_NE(qvtest::read_file(calls).find("view|-i|3:0:" + recorded + "|-o|"), std::string::npos)
        << qvtest::read_file(calls);

    const json inv = t.ask(inverse("i", 0, hit["x"].get<double>() + 1, hit["y"].get<double>() - 1, "auth"));
    ASSERT_EQ(inv.value("ok", false), true) << inv.dump();
    EXPECT_EQ(inv["source"], "auth");
    EXPECT_EQ(inv["auth_id"], "a1");
    EXPECT_EQ(inv["file"], "chapters/intro.tex");
    EXPECT_EQ(inv["line"], 3);
    EXPECT_EQ(inv["column"], -1);

    const json second = t.ask(forward("f2", "main.tex", 5));
    ASSERT_EQ(second.value("ok", false), true) << second.dump();
    EXPECT_EQ(second["hits"][0]["page"], 1);

    EXPECT_EQ(error_text(t.ask(forward("f3", "other.tex", 1))), "synctex:no_hit | no synctex hit for other.tex:1");
    EXPECT_EQ(t.count("synctex:no_hit"), 1u);

    // A failed copy keeps the snapshot the queries read.
    vornd_test::LogCapture logs;
    finish_job(*t.s, "a2", "e2", build / "gone.synctex.gz");
    EXPECT_EQ(t.ask(forward("f4", "main.tex", 5))["auth_id"], "a1");
    bool warned = false;
    for (const auto& l : logs.lines()) warned |= l.rfind("warning synctex snapshot failed for a2: copying ", 0) == 0;
    EXPECT_TRUE(warned);
}

TEST(SessionSynctex, GeneratedAndOutsideHitsAndAHangingProgram) {
    qvtest::TempDir tools("v7-synctex-fakes");
    const fs::path answer = tools.path() / "answer";
    const fs::path cli = script(tools.path(), "synctex", "cat " + answer.string() + "\n");
    SynctexSession t({.synctex = cli});
    qvtest::write_file(tools.path() / "x.synctex.gz", "");
    finish_job(*t.s, "a1", "e1", tools.path() / "x.synctex.gz");

    const std::string m = t.mirror().string();
    const struct {
        std::string input;
        std::string answer;
    } cases[] = {
        {m + "/.vornd/build/main.aux", "synctex:no_hit | hit in a generated artifact: .vornd/build/main.aux"},
        {"/usr/share/texlive/texmf-dist/tex/latex/base/article.cls",
         "synctex:no_hit | hit outside the project: /usr/share/texlive/texmf-dist/tex/latex/base/article.cls"},
        {m + "/../elsewhere.tex", "synctex:no_hit | hit outside the project: " + m + "/../elsewhere.tex"},
    };
    for (const auto& c : cases) {
        qvtest::write_file(answer, "Input:" + c.input + "\nLine:2\n");
        EXPECT_EQ(error_text(t.ask(inverse("i", 0, 1.5, 2))), c.answer) << c.input;
    }
    EXPECT_EQ(t.count("synctex:no_hit"), 3u);

    SynctexSession slow({.synctex = script(tools.path(), "hang", "exec sleep 30\n"), .synctex_deadline = 1s});
    finish_job(*slow.s, "a1", "e1", tools.path() / "x.synctex.gz");
    const auto t0 = std::chrono::steady_clock::now();
    slow.s->send(inverse("h", 0, 1.5, 2));
    // The query does not hold the loop: it answers other ops while the query runs.
    const json status = slow.ask({{"op", "status"}, {"op_id", "busy"}});
    EXPECT_EQ(status.value("ok", false), true);
    for (const json& e : slow.s->seen)
        EXPECT_FALSE(e.value("ev", "") == "done" && e.value("op_id", "") == "h") << "answered before status: " << e;
    auto done = slow.s->done("h", 20s);
    ASSERT_TRUE(done);
    EXPECT_EQ(error_text(*done), "synctex:no_hit | no synctex hit at page 0 (1.5, 2)");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
}

// The processes whose command line names `needle`.
std::vector<pid_t> processes_naming(const std::string& needle) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Read as one text: a process that ends meanwhile reads as empty.
        const std::string cmd = qvtest::proc_file_text(e.path() / "cmdline");
        if (cmd.find(needle) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

// The query threads of this process that have not ended. One that has, and was joined,
// may still be listed for a moment as the kernel finishes its exit: such a thread carries
// the kernel's "exiting" flag (PF_EXITING, in the flags of its stat), set as its exit
// begins, before a join can return.
int live_query_threads() {
    constexpr unsigned long kExiting = 0x4;
    int n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        if (qvtest::proc_file_text(task.path() / "comm") != "vornd-synctex-q\n") continue;
        // "tid (comm) state ppid pgrp session tty tpgid flags ..."; gone meanwhile: ended.
        const std::string stat = qvtest::proc_file_text(task.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        unsigned long flags = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) != 1 || !(flags & kExiting))
            n++;
    }
    return n;
}

// A session whose forward query "f" (sent at once) runs a program that writes its process
// id to `pid` and then holds.
struct HeldQuery {
    qvtest::TempDir tools{"v7-synctex-stop"};
    fs::path pid = tools / "pid";
    fs::path hang = script(tools.path(), "hang", "echo $$ > " + pid.string() + "\nsleep 30\n");
    SynctexSession t{SessionOptions{.synctex = hang}};
    HeldQuery() {
        qvtest::write_file(tools / "x.synctex.gz", "");
        finish_job(*t.s, "a1", "e1", tools / "x.synctex.gz");
        t.s->send(forward("f", "main.tex", 1));
    }
};

// A shutdown ends the query's program at once, whether the program already runs or its
// thread is still starting it, and waits for the query's thread.
TEST(SessionSynctex, ShutdownEndsARunningQuery) {
    for (const bool started : {true, false}) {
        SCOPED_TRACE(started ? "program running" : "program still being started");
        HeldQuery q;
        pid_t p = 0;
        if (started) {
            p = vornd_test::wait_for_pidfile(q.pid);
            ASSERT_GT(p, 0);
        }
        const auto t0 = std::chrono::steady_clock::now();
        q.t.s->server->shutdown();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
        // The query's thread has ended too: left running, it would log and send while the
        // process exits.
        EXPECT_EQ(live_query_threads(), 0);
        // Killed and reaped by the query's thread: nothing of the program is left.
        EXPECT_EQ(processes_naming(q.hang.string()), std::vector<pid_t>{});
        if (started) {
            EXPECT_FALSE(vornd_test::running(p));
        }
    }
}

// A query's thread runs on for a moment after it has answered: it lets go of what it held
// and exits. A shutdown returns only once it has, so that nothing of a query runs on (logs,
// frees) while the process exits. Here the end of every query thread is held, once its
// query has answered, until the shutdown returns or for a second at most (a shutdown that
// waits for the thread cannot return meanwhile), and tells which came first.
TEST(SessionSynctex, ShutdownReturnsOnlyOnceTheQueryThreadHasEnded) {
    struct Tail {
        std::mutex mu;
        std::condition_variable cv;
        bool shutdown_returned = false;
        std::optional<bool> ended_first;  // whether the thread ended before the shutdown returned
    };
    const auto tail = std::make_shared<Tail>();
    struct HeldEnds {
        vornd::spawn::detail::ThreadStarter saved = vornd::spawn::detail::thread_starter();
        explicit HeldEnds(std::shared_ptr<Tail> tail) {
            vornd::spawn::detail::thread_starter() = [tail](std::function<void()> body) {
                return std::thread([tail, body = std::move(body)] {
                    body();
                    if (vornd::spawn::current_thread_name() != "vornd-synctex-q") return;
                    std::unique_lock lk(tail->mu);
                    tail->cv.wait_for(lk, 1s, [&] { return tail->shutdown_returned; });
                    tail->ended_first = !tail->shutdown_returned;
                    tail->cv.notify_all();
                });
            };
        }
        ~HeldEnds() { vornd::spawn::detail::thread_starter() = saved; }
    } held(tail);

    HeldQuery q;
    ASSERT_GT(vornd_test::wait_for_pidfile(q.pid), 0);
    q.t.s->server->shutdown();
    std::unique_lock lk(tail->mu);
    tail->shutdown_returned = true;
    tail->cv.notify_all();
    EXPECT_TRUE(tail->cv.wait_for(lk, 10s, [&] { return tail->ended_first.has_value(); })) << "the query never ended";
    EXPECT_EQ(tail->ended_first, std::optional<bool>(true)) << "the shutdown returned while the query's thread ran on";
}

TEST(SessionSynctex, FastInverseQueriesGoToTheDriver) {
    SynctexSession t;
    t.s->send(Session::stage("s", "main.tex", doc(2)));
    ASSERT_TRUE(t.s->done("s"));
    t.s->send(inverse("q1", 0, 10, 20, "fast"));
    t.s->send(inverse("q2", 1, 10.5, 20, "fast"));
    for (const char* id : {"q1", "q2"}) {
        auto r = t.s->done(id);
        ASSERT_TRUE(r) << id;
        EXPECT_EQ(error_text(*r), "ok") << r->dump();
        EXPECT_EQ((*r)["source"], "fast");
        EXPECT_EQ((*r)["file"], "main.tex");
        EXPECT_EQ((*r)["line"], 1);
    }
    std::vector<std::string> asked;
    for (const auto& c : t.d.commands())
        if (c.find("synctex-inverse") != std::string::npos) asked.push_back(c);
    EXPECT_EQ(asked, (std::vector<std::string>{R"(["synctex-inverse",0,0,10.0,20.0])",
                                               R"(["synctex-inverse",1,1,10.5,20.0])"}));

    // A page no document has is answered at once, without asking the driver.
    EXPECT_EQ(error_text(t.ask(inverse("q3", ~std::uint64_t{0}, 10, 20, "fast"))),
              "synctex:no_hit | no synctex hit at page 18446744073709551615 (10, 20)");
    std::size_t now_asked = 0;
    for (const auto& c : t.d.commands()) now_asked += c.find("synctex-inverse") != std::string::npos;
    EXPECT_EQ(now_asked, 2u);
}

}  // namespace
