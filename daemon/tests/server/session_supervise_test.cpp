// The preview child's end: the crash window, the exit status 70, an exit reported by
// the watchdog while a grandchild keeps the output open, and no child after close.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "config.h"
#include "killswitch.h"
#include "log_capture.h"
#include "proc_helpers.h"
#include "session_fixture.h"

using namespace session_test;

namespace {

bool group_gone(pid_t pgid) { return pgid > 0 && ::kill(-pgid, 0) != 0; }

std::size_t count_with(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// A session whose child has typeset its first run.
void start(Session& s, int pages = 1) {
    s.send(Session::open("o", "p"));
    ASSERT_TRUE(s.done("o"));
    s.send(Session::stage("s", "main.tex", doc(pages)));
    ASSERT_TRUE(s.done("s"));
    ASSERT_TRUE(s.wait([&] { return s.project().done_gen >= 1; }));
}

struct CrashCase {
    const char* name;
    std::vector<int> exits_at_s;
    bool degraded;
};

TEST(SessionSupervise, TheFourthExitWithinTheWindowDegrades) {
    const std::vector<CrashCase> cases = {
        {"four within 60 s", {0, 10, 20, 30}, true},
        {"the first forgotten at 61 s", {0, 10, 20, 61}, false},
        {"an exit exactly 60 s old still counts", {0, 10, 20, 60}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DriverDir d;
        qvtest::TempDir state("v9-state");
        vornd_test::LogCapture logs;
        Session s(state.path(), d);
        start(s);
        int at = 0;
        for (std::size_t i = 0; i < c.exits_at_s.size(); ++i) {
            s.clock->advance(std::chrono::seconds(c.exits_at_s[i] - at));
            at = c.exits_at_s[i];
            ASSERT_TRUE(s.project().has_child());
            ASSERT_TRUE(s.wait([&] { return s.project().done_gen >= 1; })) << "the child typeset";
            ::kill(-s.project().child_pgid(), SIGKILL);
            ASSERT_TRUE(s.wait([&] { return s.project().restarts == i + 1; })) << "exit " << i;
        }
        EXPECT_EQ(s.project().degraded_slow_only, c.degraded);
        EXPECT_EQ(s.project().has_child(), !c.degraded);
        EXPECT_EQ(count_with(logs.lines("error"), "quarvelle crashed >3 times in 60s; entering DegradedSlowOnly"),
                  c.degraded ? 1u : 0u);
        if (c.degraded) {
            s.send(Session::compile("c", "e1"));
            auto done = s.done("c");
            ASSERT_TRUE(done);
            EXPECT_EQ((*done)["fast_status"], "declined");
            EXPECT_EQ((*done)["fallback_reason"], "fast:quarvelle_crash");
        }
    }
}

TEST(SessionSupervise, ExitStatus70DegradesAndAnswersEachWaitingFastOpOnce) {
    DriverDir d;
    qvtest::TempDir state("v9-state");
    {
        Session first(state.path(), d);
        start(first);
    }
    EnvScope env;
    env.set("FAKE_QUARVELLE_EXIT70", "1");
    Session s(state.path(), d);
    s.send(Session::open("o", "p"));
    s.send(Session::compile("cf", "e1"));
    s.send(Session::compile("ca", "e1", "auth"));
    // Without an authoritative engine installed the auth op is refused at once.
    const bool with_auth = s.server->ops().count("ca") > 0;
    auto open = s.done("o");
    ASSERT_TRUE(open);
    EXPECT_EQ((*open)["fast_engine"], "none");
    EXPECT_EQ((*open)["fallback_reason"], "fast:engine_keeps_dying");
    ASSERT_TRUE(s.wait([&] {
        for (const auto& e : of_kind(s.seen, "done"))
            if (e["op_id"] == "cf") return true;
        return false;
    }));
    s.settle(200ms);
    auto dones = of_kind(s.seen, "done");
    auto fast = std::count_if(dones.begin(), dones.end(), [](const json& e) { return e["op_id"] == "cf"; });
    EXPECT_EQ(fast, 1);
    for (const auto& e : dones)
        if (e["op_id"] == "cf") {
            EXPECT_EQ(e["fast_status"], "degraded");
            EXPECT_EQ(e["fallback_reason"], "fast:engine_keeps_dying");
        }
    EXPECT_TRUE(s.project().degraded_slow_only);
    EXPECT_FALSE(s.project().has_child());
    if (with_auth) {
        EXPECT_TRUE(s.server->ops().count("ca")) << "an op waiting for the authoritative result keeps waiting";
    }
    s.send({{"op", "status"}, {"op_id", "st"}});
    auto st = s.done("st");
    EXPECT_EQ((*st)["quarvelle"]["degraded_slow_only"], true);
    EXPECT_EQ((*st)["quarvelle"]["restarts"], 1);
    EXPECT_EQ((*st)["quarvelle"]["running"], false);
}

TEST(SessionSupervise, AGrandchildHoldingTheOutputGivesOneReportedExit) {
    // The first start leaves a grandchild holding standard output and ends; later
    // starts are the fake driver itself.
    DriverDir d(R"(case "$1" in --raster-formats) exec "$FAKE" "$@";; esac
if [ -e "$FAKE.once" ]; then exec "$FAKE" "$@"; fi
touch "$FAKE.once"
sleep 30 &
exit 3
)");
    qvtest::TempDir state("v9-state");
    vornd_test::LogCapture logs;
    Session s(state.path(), d);
    s.send(Session::open("o", "p"));
    s.send(Session::stage("s", "main.tex", doc(1)));
    ASSERT_TRUE(s.done("s"));
    const pid_t first = s.project().child_pgid();
    // The exit is found on one turn and reported on the first turn 100 ms later.
    for (int i = 0; i < 50 && !s.project().exit_seen_at; ++i) s.advance(100ms);
    ASSERT_TRUE(s.project().exit_seen_at.has_value());
    s.advance(50ms);
    EXPECT_EQ(s.project().restarts, 0u);
    s.advance(60ms);
    ASSERT_TRUE(s.wait([&] { return s.project().restarts == 1; }));
    for (int i = 0; i < 5; ++i) s.advance(200ms);
    EXPECT_EQ(s.project().restarts, 1u);
    EXPECT_EQ(count_with(logs.lines("warning"), "quarvelle child exited ("), 1u);
    EXPECT_EQ(count_with(logs.lines("info"), "has exited; its exit is reported from the process"), 1u);
    ASSERT_TRUE(s.wait([&] { return group_gone(first); })) << "the grandchild went with its group";
    const pid_t second = s.project().child_pgid();
    ASSERT_GT(second, 0);
    s.server->shutdown();
    EXPECT_TRUE(group_gone(second)) << "no child after close";
}

}  // namespace

namespace {

TEST(SessionSupervise, PostInstallRespawnsGiveUpAfterTheThirdFailureInARow) {
    DriverDir d;
    qvtest::TempDir state("v9-state");
    vornd_test::LogCapture logs;
    Session s(state.path(), d);
    start(s);
    // Without its engine the driver cannot be started again.
    fs::remove(d.dir.path() / "quarvelle-xetex");
    auto& p = s.project();
    EXPECT_EQ(p.respawn_after_install(s.server->sender()), 1);
    s.server->note_respawn(1);
    EXPECT_TRUE(p.respawn_pending);
    EXPECT_FALSE(p.has_child());
    // The watchdog retries at most once a second.
    s.advance(300ms);
    EXPECT_EQ(p.respawn_failures, 1u);
    s.advance(700ms);
    EXPECT_EQ(p.respawn_failures, 2u);
    s.advance(1s);
    EXPECT_EQ(p.respawn_failures, 3u);
    EXPECT_TRUE(p.degraded_slow_only);
    EXPECT_FALSE(p.respawn_pending);
    ASSERT_TRUE(p.degrade_reason);
    EXPECT_EQ(p.degrade_reason->code(), "fast:respawn_after_install_failed");
    EXPECT_EQ(count_with(logs.lines("warning"), "post-install respawn failed (1/3)"), 1u);
    EXPECT_EQ(count_with(logs.lines("warning"), "post-install respawn failed (2/3)"), 1u);
    EXPECT_EQ(count_with(logs.lines("error"), "post-install respawn failed 3 times"), 1u);
    // Degraded: nothing is attempted any more.
    EXPECT_EQ(p.respawn_after_install(s.server->sender()), 3);
    s.send({{"op", "status"}, {"op_id", "st"}});
    auto st = s.done("st");
    EXPECT_EQ((*st)["reasons"]["fast:respawn_after_install_failed"], 3);
    s.send(Session::compile("c", "e1"));
    EXPECT_EQ((*s.done("c"))["fallback_reason"], "fast:respawn_after_install_failed");
}

}  // namespace

namespace {

// A process group of two sleeping processes, its leader started by this process: the
// group's number.
pid_t sleeping_group() {
    const pid_t leader = ::fork();
    if (leader == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", "sleep 600 & exec sleep 600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (leader > 0) ::setpgid(leader, leader);
    return leader;
}

// Whether some process of the group shows the stopped state.
bool any_stopped(pid_t group) {
    for (const auto& m : vornd::auth::group_members(group))
        if (m.state == 'T') return true;
    return false;
}

}  // namespace

// The driver names the process group its engine runs in, and the runaway stop goes to it.
// The daemon takes the name only for a group a child of the driver's leads, as the driver
// makes it: any other group named (the driver's own, one of another program's) is not
// taken, and the stop holds none of its processes. The run is held at a gate so that it is
// still going at the bound.
TEST(SessionSupervise, TheEngineGroupNamedIsTakenOnlyWhenAChildOfTheDriversLeadsIt) {
    const pid_t stranger = sleeping_group();
    ASSERT_GT(stranger, 0);
    struct End {
        pid_t group;
        ~End() {
            ::kill(-group, SIGKILL);
            ::waitpid(group, nullptr, 0);
        }
    } end{stranger};
    ASSERT_TRUE(vornd_test::wait_until([&] { return vornd::auth::group_members(stranger).size() == 2; }));
    const struct {
        const char* name;
        std::string names;  // shell text that sets G to the group named
        bool taken;
    } cases[] = {
        // A group of its own, as the driver's keeper makes it, in place once named.
        {"led by a child of the driver's",
         "setsid sh -c 'sleep 600 & exec sleep 600' </dev/null >/dev/null 2>&1 & G=$!\n"
         "until [ \"$(cut -d' ' -f5 /proc/$G/stat)\" = $G ]; do sleep 0.01; done",
         true},
        {"the driver's own", "G=$$", false},
        {"another program's", "G=" + std::to_string(stranger), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DriverDir d("case \"$1\" in --raster-formats) exec \"$FAKE\" \"$@\";; esac\n" + c.names +
                    "\necho \"[\\\"engine-group\\\", $G]\"\nexec \"$FAKE\" \"$@\"\n");
        qvtest::TempDir state("v9-state");
        EnvScope env;
        env.set("FAKE_QUARVELLE_GATE", "1:" + (state.path() / "never").string());
        vornd_test::LogCapture logs;
        Session s(state.path(), d);
        s.send(Session::open("o", "p"));
        s.send(Session::stage("s", "main.tex", doc(1)));
        ASSERT_TRUE(s.done("s"));
        const pid_t driver = *s.project().child_pid();
        // The name is taken or refused as its line is read.
        ASSERT_TRUE(s.wait([&] {
            return !s.project().pending_change &&
                   (s.project().engine_pgid() > 0 || count_with(logs.lines("warning"), "not taken") > 0);
        })) << ::testing::PrintToString(logs.lines());
        pid_t named = 0;
        for (const auto& l : logs.lines())
            if (const auto at = l.find("names process group "); at != std::string::npos)
                named = static_cast<pid_t>(std::atol(l.c_str() + at + 20));
        const pid_t group = c.taken ? s.project().engine_pgid() : (named ? named : stranger);
        if (c.taken) {
            ASSERT_GT(group, 1);
            ASSERT_TRUE(vornd_test::wait_until([&] { return vornd::auth::group_members(group).size() == 2; }));
        } else {
            EXPECT_EQ(s.project().engine_pgid(), 0);
            EXPECT_EQ(count_with(logs.lines("warning"), "which no child of it leads: not taken"), 1u);
        }
        s.advance(120s);
        if (c.taken) {
            EXPECT_TRUE(s.project().engine_suspended);
            EXPECT_TRUE(vornd_test::wait_until([&] { return any_stopped(group); })) << "the engine's group is held";
            EXPECT_TRUE(vornd_test::wait_until([&] { return vornd_test::state_of(group) != 'T'; }))
                << "its leader is let go on";
            s.send(Session::stage("s2", "main.tex", doc(2)));
            ASSERT_TRUE(s.done("s2"));
            EXPECT_TRUE(vornd_test::wait_until([&] { return !any_stopped(group); })) << "let go on at the next change";
            ::kill(-group, SIGKILL);
        } else {
            s.settle(200ms);
            EXPECT_FALSE(any_stopped(group)) << "a group not the engine's is held";
            EXPECT_FALSE(any_stopped(stranger)) << "a group not the engine's is held";
        }
        EXPECT_NE(vornd_test::state_of(driver), 'T');
        ::kill(-group, SIGCONT);
        ::kill(stranger, SIGCONT);
    }
}
