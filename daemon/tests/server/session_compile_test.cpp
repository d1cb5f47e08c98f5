// Stage and compile on the fast road: through the real `vornd serve` with the fake
// driver, the cite-store serve of a bibliography, and the settling of waiting ops.
#include <gtest/gtest.h>

#include "boundedlog.h"
#include "citecache.h"
#include "config.h"
#include "host.h"
#include "session_fixture.h"
#include "sys.h"

using namespace session_test;

namespace {

// Every event up to and including op_id's event `ev`.
std::vector<json> until_event(vorndtest::ScriptedHost& host, const std::string& op_id, const std::string& ev) {
    std::vector<json> out;
    for (;;) {
        auto l = host.next_line(60s);
        if (!l) break;
        out.push_back(json::parse(*l));
        if (out.back().value("ev", "") == ev && out.back().value("op_id", "") == op_id) break;
    }
    return out;
}

std::vector<json> until_done(vorndtest::ScriptedHost& host, const std::string& op_id) {
    return until_event(host, op_id, "done");
}

TEST(SessionCompile, StageAndCompileThroughTheServeCommand) {
    DriverDir d;
    vorndtest::HostOptions opt;
    opt.driver = d.driver;
    opt.env["FAKE_QUARVELLE_LOG"] = d.log.string();
    // The edit's run waits until the compile op is in: a run that closed first would hand
    // its marks out op-less, before the op that is to take them.
    const fs::path gate = d.dir.path() / "edit-run-may-start";
    opt.env["FAKE_QUARVELLE_GATE"] = "2:" + gate.string();
    vorndtest::ScriptedHost host(opt);
    auto send = [&](const json& op) { host.send(vornd::jsonx::dump(op)); };
    send(Session::open("o", "p"));
    ASSERT_TRUE(host.wait_done("o"));
    send(Session::stage("s1", "main.tex", doc(3)));
    ASSERT_TRUE(host.wait_done("s1"));
    send({{"op", "view"}, {"op_id", "v"}, {"first", 0}, {"last", 1}});
    ASSERT_TRUE(host.wait_done("v"));
    // The first run's window pages arrive op-less before the edit.
    ASSERT_TRUE(host.wait_for([](const json& e) { return e.value("ev", "") == "page" && e.value("page", 9) == 1; }));

    send(Session::stage("s2", "main.tex", doc(3, "edited")));
    send(Session::compile("c1", "e1"));
    auto events = until_event(host, "c1", "start");
    std::ofstream(gate).flush();
    auto rest = until_done(host, "c1");
    events.insert(events.end(), rest.begin(), rest.end());
    ASSERT_FALSE(events.empty());
    std::vector<json> mine;
    for (const auto& e : events)
        if (e.value("op_id", "") == "c1") mine.push_back(e);
    ASSERT_GE(mine.size(), 2u);
    EXPECT_EQ(mine.front()["ev"], "start");
    EXPECT_EQ(mine.back()["ev"], "done");
    EXPECT_EQ(mine.back()["fast_status"], "ok");
    EXPECT_EQ(mine.back()["n_pages"], 3);
    const std::string rasters = (host.state_dir() / "p" / "rasters").string() + "/";
    std::set<int> paged, dirtied;
    for (const auto& e : mine) {
        if (e["ev"] == "page") {
            EXPECT_EQ(e["edit_id"], "e1");
            EXPECT_TRUE(e["raster_path"].get<std::string>().starts_with(rasters)) << e.dump();
            EXPECT_TRUE(fs::exists(e["raster_path"].get<std::string>()));
            // Pages the viewer was shown ahead of this edit's run join it first.
            if (e["gen"] == 2) paged.insert(e["page"].get<int>());
        } else if (e["ev"] == "page_dirty") {
            EXPECT_EQ(e["edit_id"], "e1");
            dirtied.insert(e["page"].get<int>());
        }
    }
    EXPECT_EQ(paged, (std::set<int>{0, 1}));
    EXPECT_TRUE(dirtied.count(2));

    send(Session::stage("s3", "main.tex", doc(3, "edited!")));
    send(Session::compile("c2", "e2"));
    auto second = until_done(host, "c2");
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.back()["fast_status"], "ok");

    std::vector<std::string> opens, changes;
    for (const auto& c : d.commands()) {
        auto cmd = json::parse(c);
        if (cmd[0] == "open") opens.push_back(c);
        if (cmd[0] == "change") changes.push_back(c);
    }
    EXPECT_EQ(opens.size(), 1u) << "the child is given the root once";
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(json::parse(changes[0])[4], "!") << "then only the bytes that changed";
}

// A host line that is not UTF-8 ends the session while a compile waits, as the protocol
// says; standard error says why, where the line went wrong and how long it was, without
// the line, and does not claim the input closed: it is still open.
TEST(SessionCompile, ALineThatIsNotUtf8EndsTheSessionWithAnErrorSayingSo) {
    DriverDir d;
    vorndtest::HostOptions opt;
    opt.driver = d.driver;
    // The first stage starts the driver, whose first run already holds the edit: that
    // run never comes, so the compile still waits when the bad line arrives.
    opt.env["FAKE_QUARVELLE_GATE"] = "1:" + (d.dir.path() / "never").string();
    vorndtest::ScriptedHost host(opt);
    auto send = [&](const json& op) { host.send(vornd::jsonx::dump(op)); };
    send(Session::open("o", "p"));
    ASSERT_TRUE(host.wait_done("o"));
    send(Session::stage("s1", "main.tex", doc(1, "edited")));
    ASSERT_TRUE(host.wait_done("s1"));
    send(Session::compile("c1", "e1"));
    ASSERT_TRUE(host.wait_for([](const json& e) { return e.value("ev", "") == "start"; }));

    const std::string bad = R"({"op":"status","op_id":"secret-)" + std::string("\xff") + R"("})";
    host.send_raw(bad + "\r\n");
    EXPECT_EQ(host.wait_exit(), 0) << "the session did not end, though the input is still open";
    for (const auto& l : host.finish())
        EXPECT_NE(json::parse(l).value("ev", ""), "done") << "a waiting op gets no done at the end: " << l;
    const std::string err = host.stderr_text();
    const std::string said = " error vornd: a host line is not valid UTF-8 (first bad byte at offset " +
                             std::to_string(bad.find('\xff')) + " of " + std::to_string(bad.size()) +
                             " bytes); ending the session\n";
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(err.find("stdin closed"), std::string::npos) << err;
    EXPECT_EQ(err.find("secret-"), std::string::npos) << "the line itself is not logged:\n" << err;
}

TEST(SessionCompile, ABibliographyIsServedFromTheCiteStore) {
    DriverDir d;
    qvtest::TempDir state("v9-state");
    Session s(state.path(), d);
    s.send(Session::open("o", "p"));
    ASSERT_TRUE(s.done("o"));
    const std::string root = doc(1, "\\cite{k}\\bibliography{refs}");
    s.send(Session::stage("s1", "main.tex", root));
    ASSERT_TRUE(s.done("s1"));
    ASSERT_TRUE(s.until([](const json& e) { return e.value("ev", "") == "page_dirty"; }));

    // The key the project will have once refs.BIB is staged, from a copy of its sources.
    const fs::path build = s.project().dirs().build;
    const std::string bib = "@book{k, title={T}}\n";
    qvtest::TempDir replica("v9-replica");
    replica.write("main.tex", root);
    replica.write("refs.BIB", bib);
    const auto engine = vornd::auth::cite_engine_id(vornd::auth::EngineKind::Xelatex);
    const std::string key =
        vornd::citecache::compute_key(vornd::citecache::gather_key_inputs(build, replica.path(), "main.tex", engine));
    qvtest::TempDir family("v9-family");
    family.write("main.aux", "\\relax\n\\citation{k}\n\\bibdata{refs}\n");
    family.write("main.bbl", "\\begin{thebibliography}{1}\\end{thebibliography}\n");
    auto admitted = vornd::citecache::admit(state.path() / "p" / "citecache", key, family.path(), "a7", 4);
    ASSERT_TRUE(admitted && admitted->admitted);

    s.send(Session::stage("s2", "refs.BIB", bib));
    auto done = s.done("s2");
    ASSERT_TRUE(done);
    const std::size_t after_done = s.seen.size();
    auto refreshed = s.until([](const json& e) { return e.value("ev", "") == "baseline_refreshed"; });
    ASSERT_TRUE(refreshed) << "the event follows the stage's done";
    // One event, once the preview's run has taken the files in: a pane that redraws at it
    // draws the new bibliography.
    EXPECT_FALSE((*refreshed)["rescan_ms"].is_null()) << refreshed->dump();
    EXPECT_EQ((*refreshed)["aux_changed"], true);
    EXPECT_EQ((*refreshed)["auth_id"], "a7");
    EXPECT_EQ((*refreshed)["reason"], "publish:served:cite_store");
    EXPECT_EQ((*refreshed)["cite_store"], json({{"key", key}, {"served", true}}));
    auto bbl = vornd::sys::read_file(build / "main.bbl");
    ASSERT_TRUE(bbl);
    EXPECT_EQ(*bbl, "\\begin{thebibliography}{1}\\end{thebibliography}\n");
    s.send({{"op", "status"}, {"op_id", "st"}});
    auto st = s.done("st");
    ASSERT_TRUE(st);
    const std::vector<json> since(s.seen.begin() + static_cast<std::ptrdiff_t>(after_done), s.seen.end());
    EXPECT_EQ(of_kind(since, "baseline_refreshed").size(), 1u) << json(since).dump();
    EXPECT_EQ((*st)["reasons"]["citecache:hit"], 1);
    EXPECT_EQ((*st)["reasons"]["publish:served:cite_store"], 1);
    EXPECT_EQ((*st)["baseline"]["published_auth_id"], "a7");
}

TEST(SessionCompile, ACompileAfterTheTypesetIsAnsweredAtOnceAndOneBeforeItWaits) {
    DriverDir d;
    qvtest::TempDir state("v9-state");
    Session s(state.path(), d);
    s.send(Session::open("o", "p"));
    s.send(Session::stage("s1", "main.tex", doc(2)));
    ASSERT_TRUE(s.wait([&] { return s.project().done_gen >= 1 && !s.project().pending_change; }));
    // Everything the child was given is typeset: answered in the same turn. The loop is not
    // turned again while its events are read; op-less events of the typeset may still be
    // on their way from the writer thread ahead of them.
    s.send(Session::compile("c1", "e1"));
    EXPECT_FALSE(s.server->ops().count("c1")) << "nothing is left to wait for";
    std::vector<json> c1;
    while (c1.empty() || c1.back().value("ev", "") != "done") {
        auto l = s.reader.next(30s);
        ASSERT_TRUE(l) << "c1 was not answered without another turn of the loop";
        json e = json::parse(*l);
        if (e.value("op_id", "") == "c1") c1.push_back(std::move(e));
    }
    EXPECT_EQ(c1.front()["ev"], "start");
    const std::optional<json> done1 = c1.back();
    EXPECT_EQ((*done1)["fast_status"], "ok");
    EXPECT_FALSE(done1->contains("halt"));
    EXPECT_EQ((*done1)["fast_ms"], 0);

    // A halted run: the next compile waits for its generation and carries its verdict.
    s.send(Session::stage("s2", "main.tex", doc(2) + "% halt: ! Undefined control sequence.\n"));
    s.send(Session::compile("c2", "e2"));
    EXPECT_TRUE(s.server->ops().count("c2")) << "it waits for the child's acknowledgement";
    auto done2 = s.done("c2");
    ASSERT_TRUE(done2);
    EXPECT_EQ((*done2)["fast_status"], "degraded");
    EXPECT_EQ((*done2)["fallback_reason"], "fast:halted");
    EXPECT_TRUE(done2->contains("halt"));
    EXPECT_FALSE(done2->contains("files"));
}

// A run the driver stopped at its bound on what a document writes to its files: the
// compile is answered degraded with the reason and the bound, and the next edit compiles
// as usual.
TEST(SessionCompile, ARunStoppedAtTheWrittenBoundIsDegradedAndTheNextEditCompiles) {
    DriverDir d;
    qvtest::TempDir state("v9-state");
    Session s(state.path(), d);
    s.send(Session::open("o", "p"));
    s.send(Session::stage("s1", "main.tex", doc(3) + "% file-limit: 67108864\n"));
    s.send(Session::compile("c1", "e1"));
    auto done1 = s.done("c1");
    ASSERT_TRUE(done1);
    EXPECT_EQ((*done1)["fast_status"], "degraded");
    EXPECT_EQ((*done1)["fallback_reason"], "limit:file_size");
    EXPECT_EQ((*done1)["n_pages"], 3) << "the pages shipped before the stop";
    EXPECT_EQ((*done1)["halt"]["cause"], "file_size");
    EXPECT_EQ((*done1)["halt"]["message"],
              "the document wrote more than 64 MiB to its files in one preview run: the preview stopped there until "
              "the next edit");

    s.send(Session::stage("s2", "main.tex", doc(2)));
    s.send(Session::compile("c2", "e2"));
    auto done2 = s.done("c2");
    ASSERT_TRUE(done2);
    EXPECT_EQ((*done2)["fast_status"], "ok");
    EXPECT_FALSE(done2->contains("fallback_reason"));
    EXPECT_FALSE(done2->contains("halt"));
    EXPECT_EQ((*done2)["n_pages"], 2);
}

// A document that ships a page and then only writes a file, long past the 5 s a silent
// preview is given, until the driver's bound stops it: the real driver (with the
// stand-in engine, held at two gates while the clock moves) tells the writing as work,
// so the compile waits for the stop and is told limit:file_size, not fast:timeout; so
// is the next edit's.
TEST(SessionCompile, ARunThatOnlyWritesPastTheBoundIsToldSoHoweverLongItWrites) {
    QVTEST_REQUIRE_PROGRAM("kpsewhich");
    DriverDir d{DriverDir::RealDriver{}};
    qvtest::TempDir state("v9-state");
    const fs::path gate1 = d.dir.path() / "gate1", gate2 = d.dir.path() / "gate2";
    const std::string loop = "text one\npage\nawait " + gate1.string() + "\nfill x.dat 2000000\nawait " +
                             gate2.string() + "\nfill x.dat 70000000\ntext two\npage\n";
    // The real driver's probe can be slow on a loaded machine: pages are drawn only after it.
    SessionOptions o;
    o.probe_timeout = 120s;
    Session s(state.path(), d, o);
    s.send(Session::open("o", "p"));
    ASSERT_TRUE(s.done("o", 120s));
    s.send(Session::stage("s1", "main.tex", loop));
    s.send(Session::compile("c1", "e1"));
    auto seen = [&] {
        std::string t;
        for (const auto& e : s.seen) t += e.dump() + "\n";
        return t;
    };
    ASSERT_TRUE(s.until(
        [](const json& e) {
            const std::string ev = e.value("ev", "");
            return (ev == "page" || ev == "page_dirty") && e.value("op_id", "") == "c1";
        },
        120s))
        << "page 1 of the edit; events:\n"
        << seen();

    // 4 s after the page the engine writes 2 MB and waits: the driver says so.
    s.advance(4s);
    ASSERT_TRUE(s.server->ops().count("c1"));
    std::ofstream(gate1).flush();
    ASSERT_TRUE(s.wait([&] { return s.project().spawned_at == s.clock->now(); }, 30s))
        << "no report of the run's writes";
    // 8 s after the page, 4 s after that report: still waited for.
    s.advance(4s);
    ASSERT_TRUE(s.server->ops().count("c1")) << "answered 8 s after the last page; events:\n" << seen();

    std::ofstream(gate2).flush();
    auto done1 = s.done("c1", 60s);
    ASSERT_TRUE(done1);
    EXPECT_EQ((*done1)["fast_status"], "degraded");
    EXPECT_EQ((*done1)["fallback_reason"], "limit:file_size");
    EXPECT_EQ((*done1)["n_pages"], 1) << "the page shipped before the stop";
    EXPECT_EQ((*done1)["halt"]["cause"], "file_size");
    EXPECT_EQ((*done1)["fast_ms"], 8000);

    // The next edit writes as much again (the gates are open now).
    s.send(Session::stage("s2", "main.tex", "text zero\n" + loop));
    s.send(Session::compile("c2", "e2"));
    auto done2 = s.done("c2", 60s);
    ASSERT_TRUE(done2);
    EXPECT_EQ((*done2)["fallback_reason"], "limit:file_size");
    EXPECT_EQ((*done2)["n_pages"], 1);

    s.send({{"op", "status"}, {"op_id", "st"}});
    auto st = s.done("st");
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)["reasons"]["limit:file_size"], 2);
    EXPECT_FALSE((*st)["reasons"].contains("fast:timeout"));
}

// A document that prints in a loop: the daemon keeps the log's start and its newest part
// within a few MiB however much the driver prints, and the host is told what was cut.
TEST(SessionCompile, AFloodedLogIsKeptAndSentWithinItsBound) {
    constexpr std::size_t bound = vornd::BoundedLog::kHeadBytes + vornd::BoundedLog::kTailBytes;
    DriverDir d;
    qvtest::TempDir state("v9-state");
    Session s(state.path(), d);
    s.send(Session::open("o", "p"));
    s.send(Session::stage("s1", "main.tex", doc(1) + "% log-flood: 32\n"));
    ASSERT_TRUE(s.wait([&] { return s.project().done_gen >= 1 && !s.project().pending_change; }, 60s));
    const std::uint32_t gen = s.project().done_gen;
    EXPECT_GT(s.project().preview_log.size(), 32u << 20);
    EXPECT_LE(s.project().preview_log.held(), bound);

    s.send(Session::compile("c1", "e1"));
    auto done = s.done("c1", 60s);
    ASSERT_TRUE(done);
    auto logs = of_kind(s.seen, "log");
    ASSERT_EQ(logs.size(), 1u);
    const std::string text = logs[0]["append"];
    EXPECT_LE(text.size(), bound + 100);
    EXPECT_TRUE(text.starts_with("[gen 1]\nflood 0 ")) << text.substr(0, 100);
    EXPECT_TRUE(text.ends_with("[gen " + std::to_string(gen) + " end]\n")) << text.substr(text.size() - 100);
    // One line says how much is left out: every byte of the stream not shown.
    const auto marker = text.find("\n[... ");
    ASSERT_NE(marker, std::string::npos);
    const auto marker_end = text.find(" bytes of the log left out ...]\n", marker);
    ASSERT_NE(marker_end, std::string::npos);
    const std::uint64_t left_out = std::stoull(text.substr(marker + 6, marker_end - marker - 6));
    const std::size_t line_size = text.find('\n', marker + 1) - marker;
    EXPECT_EQ(left_out + text.size() - line_size, s.project().preview_log.size());
    // Both cuts fall between whole lines.
    auto whole = [](std::string_view line) {
        return line.starts_with("flood ") && line.ends_with(std::string(60, '.'));
    };
    const std::size_t head_line = text.rfind('\n', marker - 1) + 1, tail_line = marker + line_size + 1;
    EXPECT_TRUE(whole(std::string_view(text).substr(head_line, marker - head_line))) << text.substr(head_line, 200);
    EXPECT_TRUE(whole(std::string_view(text).substr(tail_line, text.find('\n', tail_line) - tail_line)))
        << text.substr(tail_line, 200);
}

}  // namespace
