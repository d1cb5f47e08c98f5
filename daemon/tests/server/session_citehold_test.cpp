// A cite hold as the server keeps it: shown by status, adopted by the watchdog once it has
// lasted its bound with no newer edit (the never-freeze rule), and a publish still
// copying when the session ends.
#include <gtest/gtest.h>

#include "box.h"
#include "log_capture.h"
#include "publish_worker.h"
#include "qvtest/support.h"
#include "session_fixture.h"

using namespace session_test;
using vornd::server::PubResult;

namespace {

constexpr const char* kGoodAux =
    "\\relax\n\\citation{knuth}\n\\citation{lamport}\n\\bibcite{knuth}{1}\n\\bibcite{lamport}{2}\n";
constexpr const char* kLostAux = "\\relax\n\\citation{knuth}\n\\citation{lamport}\n";

struct HoldSession {
    qvtest::TempDir state{"v7-citehold"};
    DriverDir d;
    Session s;
    explicit HoldSession(SessionOptions o = {.disable_fast = true})
        : s(state.path(), d, o) {
        s.send(Session::open("o", "p"));
        auto r = s.done("o");
        EXPECT_TRUE(r && (*r)["ok"] == true) << (r ? r->dump() : "no open reply");
        const auto& dirs = s.project().dirs();
        fs::create_directories(dirs.build);
        fs::create_directories(dirs.build_tmp);
        qvtest::write_file(dirs.build / "main.aux", kGoodAux);
        qvtest::write_file(dirs.build_tmp / "main.aux", kLostAux);
    }
    // The worker's answer for a job of `edit` whose bibliography lost both keys.
    void held(const std::string& auth_id, const std::string& edit) {
        PubResult r;
        r.auth_id = auth_id;
        r.covered_edit_id = edit;
        r.decision = PubResult::Decision::Held;
        r.streak = 1;
        r.health.lost = {"lamport", "knuth"};
        r.health.bib_tool = "bibtex";
        r.health.bib_exit = 1;
        s.server->handle(vornd::server::Msg::Published{auth_id, edit, vornd::make_box<PubResult>(std::move(r))});
        // The hold's own announcement comes from the writer thread, at its pace: read it
        // here so that a later look for an adoption cannot take it for one.
        auto announced = s.until(
            [](const json& e) {
                return e.value("ev", "") == "baseline_refreshed" && e.value("reason", "").starts_with("publish:held");
            },
            30s);
        EXPECT_TRUE(announced) << "the hold was not announced";
    }
    json status() {
        s.send({{"op", "status"}, {"op_id", "st" + std::to_string(++n)}});
        auto r = s.done("st" + std::to_string(n));
        return r ? (*r)["baseline"] : json();
    }
    int n = 0;
};

TEST(SessionCiteHold, StatusShowsTheHoldAndTheWatchdogAdoptsItAtItsBound) {
    HoldSession h;
    EXPECT_FALSE(h.status().contains("cite_hold"));
    h.s.send(Session::compile("c1", "e1"));
    h.held("a1", "e1");
    h.s.settle(50ms);
    h.s.clock->advance(59s);
    h.s.clock->advance(500ms);
    EXPECT_EQ(h.status()["cite_hold"], json::parse(R"({"lost":["knuth","lamport"],"streak":1,"held_ms":59500})"));

    vornd_test::LogCapture logs;
    EXPECT_TRUE(of_kind(h.s.advance(400ms), "baseline_refreshed").empty()) << "not before 60 s";
    h.s.clock->advance(100ms);
    auto adopted =
        h.s.until([](const json& e) { return e.value("ev", "") == "baseline_refreshed"; }, 5s);
    ASSERT_TRUE(adopted);
    EXPECT_EQ((*adopted)["auth_id"], "a1");
    EXPECT_EQ((*adopted)["aux_changed"], true);
    EXPECT_EQ((*adopted)["reason"], "publish:adopted:bib_degraded") << adopted->dump();
    EXPECT_EQ(qvtest::read_file(h.s.project().dirs().build / "main.aux"), kLostAux);
    bool said = false;
    for (const auto& l : logs.lines())
        said |= l == "info cite hold persisted past 60s with no further jobs; adopting the degraded family "
                     "(never-freeze guarantee)";
    EXPECT_TRUE(said);
    EXPECT_FALSE(h.status().contains("cite_hold"));
    EXPECT_TRUE(of_kind(h.s.advance(120s), "baseline_refreshed").empty()) << "adopted once";
}

TEST(SessionCiteHold, ANewerEditKeepsTheHold) {
    HoldSession h;
    h.s.send(Session::compile("c1", "e1"));
    h.held("a1", "e1");
    h.s.send(Session::compile("c2", "e2"));
    h.s.settle(50ms);
    auto seen = of_kind(h.s.advance(61s), "baseline_refreshed");
    EXPECT_TRUE(seen.empty()) << seen.front().dump();
    EXPECT_EQ(h.status()["cite_hold"]["streak"], 1);
    EXPECT_EQ(qvtest::read_file(h.s.project().dirs().build / "main.aux"), kGoodAux);
}

TEST(SessionCiteHold, ShutdownLetsARunningPublishFinishItsCopy) {
    HoldSession h({.disable_fast = true, .cite_hold_max_secs = 1});
    // A family large enough that its copy is still under way when the session ends.
    const auto& dirs = h.s.project().dirs();
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 50; ++i) qvtest::write_file(dirs.build_tmp / ("part" + std::to_string(i) + ".aux"), chunk);
    h.s.send(Session::compile("c1", "e1"));
    h.held("a1", "e1");
    h.s.clock->advance(2s);
    h.s.server->check_watchdogs();  // starts the adopting worker
    h.s.server->shutdown();
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(fs::file_size(dirs.build / ("part" + std::to_string(i) + ".aux")), chunk.size()) << i;
    EXPECT_EQ(qvtest::read_file(dirs.build / "main.aux"), kLostAux);
}

}  // namespace
